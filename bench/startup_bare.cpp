// The bare program of startup_bench: nothing but the dynamic loader's work
// for the shared libraries kelvctl maps at start.
int main() { return 0; }
