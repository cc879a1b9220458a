// The bare program of startup_bench: nothing but the dynamic loader's work
// for kelvctl's shared libraries.
int main() { return 0; }
