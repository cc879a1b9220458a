// The reference side of the dialect comparison: reads cases, one a line, and
// answers each with what Go's standard library (and yaml.v3) makes of it.
//
//   oracle < cases > answers
//
// A case line is an area name and its arguments, separated by tabs, each
// argument hex-encoded so that any bytes pass. An answer line is the hex of
// the result. The C++ side (oracle_test.cpp) computes the same areas and
// compares byte for byte; the value catalogues (values, records) are kept
// identical on both sides.
package main

import (
	"bufio"
	"encoding/hex"
	"encoding/json"
	"errors"
	"fmt"
	"math"
	"os"
	"strconv"
	"strings"
	"text/template"
	"time"
	"unicode/utf8"

	"gopkg.in/yaml.v3"
)

type Inner struct {
	A string
	B int64
}

type Rec struct {
	Name  string
	N     int64
	U     uint64
	F     float64
	F32   float32
	OK    bool
	D     time.Duration
	T     time.Time
	L     []string
	E     []int64
	M     map[string]any
	MS    map[string]string
	P     *Inner
	Q     *Inner
	I     Inner
	Any   any
	Err   error
	Ds    []time.Duration
	Ls    [][]string
	Mi    map[string]int64
	Empty string
	priv  string
}

type JRec struct {
	Name  string            `json:"name"`
	N     int64             `json:"n,omitempty"`
	S     int64             `json:"s,string"`
	F     float64           `json:"f"`
	F32   float32           `json:"f32"`
	L     []string          `json:"l"`
	E     []string          `json:"e"`
	Opt   *[]string         `json:"opt"`
	M     map[string]any    `json:"m,omitempty"`
	D     time.Duration     `json:"d"`
	T     time.Time         `json:"t"`
	Skip  string            `json:"-"`
	Plain string
	MS    map[string]string `json:"ms"`
}

type YInner struct {
	Key  string   `yaml:"key"`
	List []string `yaml:"list,omitempty"`
}

type YRec struct {
	Name    string            `yaml:"name"`
	Count   int64             `yaml:"count"`
	Ratio   float64           `yaml:"ratio"`
	On      bool              `yaml:"on"`
	Text    string            `yaml:"text"`
	Items   []string          `yaml:"items"`
	None    []string          `yaml:"none"`
	Absent  *string           `yaml:"absent"`
	Maybe   *string           `yaml:"maybe,omitempty"`
	Labels  map[string]string `yaml:"labels"`
	NoMap   map[string]string `yaml:"nomap"`
	Inner   YInner            `yaml:"inner"`
	Inners  []YInner          `yaml:"inners"`
	Skipped string            `yaml:"skipped,omitempty"`
	Untag   string
	Matrix  [][]int64         `yaml:"matrix"`
	When    time.Time         `yaml:"when"`
}

var cet = time.FixedZone("CET", 3600)
var t0 = time.Date(2024, time.January, 2, 15, 4, 5, 500000000, time.UTC)

func int64p(v int64) *int64 { return &v }
func strp(v string) *string  { return &v }

func records() []any {
	r := Rec{
		Name: "web01", N: -42, U: 42, F: 2.5, F32: 0.1, OK: true,
		D: 1500 * time.Millisecond, T: t0,
		L: []string{"a", "b c", "<d>"}, E: []int64{},
		M:  map[string]any{"k": 1.5, "s": "str", "d": 90 * time.Second, "nil": nil, "list": []string{"x"}, "t": t0.In(cet)},
		MS: map[string]string{"b": "2", "a": "1"},
		Q:  &Inner{"q", 7}, I: Inner{"i", 3}, Any: 2 * time.Hour,
		Err: errors.New("boom"), Ds: []time.Duration{time.Second, 2 * time.Minute, 0, -time.Microsecond},
		Ls: [][]string{{"a"}, {}}, Mi: map[string]int64{"one": 1, "two": 2}, priv: "p",
	}
	// The system's lists and maps are never nil: the zero record holds empty ones.
	z := Rec{L: []string{}, E: []int64{}, M: map[string]any{}, MS: map[string]string{}, Ds: []time.Duration{},
		Ls: [][]string{}, Mi: map[string]int64{}}
	return []any{r, z}
}

func values() []any {
	return []any{
		int64(-42),                     // 0
		uint64(42),                     // 1
		3.25,                           // 2
		float32(0.1),                   // 3
		"héllo\n\x01\xff",              // 4
		true,                           // 5
		1500 * time.Millisecond,        // 6
		t0,                             // 7
		t0.In(cet),                     // 8
		[]string{"a", "b c"},           // 9
		[]int64{},                      // 10
		map[string]int64{"b": 2, "a": 1}, // 11
		Inner{"x", 1},                  // 12
		&Inner{"y", 2},                 // 13
		errors.New("boom"),             // 14
		nil,                            // 15
		[]byte("hi\x00"),               // 16
		map[string]any{"k": 1.5, "d": time.Minute, "n": nil, "big": math.Ldexp(1, 60)}, // 17
		[]time.Duration{time.Second, 2 * time.Minute, 3 * time.Nanosecond}, // 18
		int64(math.MaxInt64),           // 19
		math.Copysign(0, -1),           // 20
		1e21,                           // 21
		math.NaN(),                     // 22
		math.Inf(-1),                   // 23
		(*Inner)(nil),                  // 24
		time.Duration(0),               // 25
		-90*time.Minute - 5*time.Millisecond, // 26
		uint8(200),                     // 27
		int32('x'),                     // 28
		time.Time{},                    // 29
		time.Date(-5, time.March, 4, 5, 6, 7, 8, time.FixedZone("", -(3*3600+1800))), // 30
		[]any{1.0, "a", nil, int64(3), []string{}}, // 31
		map[string]string{},            // 32
		JRec{Name: "n<&>", S: -7, F: 1e-7, F32: 3e10, L: []string{"a"}, E: []string{}, M: map[string]any{"z": int64(1), "a": "\u2028"},
			D: time.Second, T: t0.In(cet), Skip: "x", Plain: "p", MS: map[string]string{}}, // 33
		JRec{Opt: &[]string{}},          // 34
		math.Ldexp(1, 60),               // 35
		float32(3e10),                   // 36
		5e-324,                          // 37
		123456789.0,                     // 38
		float32(16777217),               // 39
		YRec{Name: "web", Count: 3, Ratio: 0.5, On: true, Text: "line one\nline two\n", Items: []string{"yes", "1.0", "~", ""},
			None: []string{}, Labels: map[string]string{"z": "last", "a": "first", "tab": "a\tb"}, NoMap: map[string]string{},
			Inner: YInner{Key: "k", List: []string{}}, Inners: []YInner{{Key: "a", List: []string{"x", "y"}}, {Key: "null", List: []string{}}},
			Untag: "u", Matrix: [][]int64{{1, 2}, {}}, When: t0, Maybe: strp("set")}, // 40
		YRec{}, // 41
		map[string]any{"nested": map[string]any{}, "list": []any{}, "n": nil, "s": "  lead", "i": int64(5), "f": 1.5, "b": false}, // 42
		[]string{"- x", "a: b", "#c", "x #y", "@at", "`bt", "'q'", "\"dq\"", "%p", "!t", "&a", "*a", "|p", ">f", "{x}", "[x]", "?", ",", "a,b", "0x1F", "1e3", "0o17", ".inf", "-.Inf", ".NaN", "2024-01-02", "12:30", "Yes", "OFF", "y", "n", "NULL", "Null", "-", "--- x", "...", "é", "\u00a0sp", "trail ", "a\x00b", "\x7f", "\u2028", "\ufeffbom", "+1", "1_000", "0b101", "08", "3.", ".5"}, // 43
		[]string{"multi\nline", "trailing\n\n", "tab\n\tx", "a\r\nb", "end space \nx", "x\n ", strings.Repeat("long words here ", 10)}, // 44
		int64(-1),                       // 45
		map[string]any{"t": time.Date(2001, 2, 3, 4, 5, 6, 0, time.UTC), "d": 3 * time.Second}, // 46
		map[int64]string{10: "b", -1: "a", 2: "c"}, // 47
		map[uint8]bool{7: true, 200: false},        // 48
	}
}

func isprintRanges() string {
	var b strings.Builder
	in := false
	var lo rune
	for r := rune(0); r <= utf8.MaxRune+1; r++ {
		np := r <= utf8.MaxRune && !strconv.IsPrint(r)
		if np && !in {
			lo, in = r, true
		} else if !np && in {
			fmt.Fprintf(&b, "%X-%X,", lo, r-1)
			in = false
		}
	}
	return b.String()
}

func errs(err error) string {
	if err == nil {
		return "ok"
	}
	return "error: " + err.Error()
}

// Go 1.22 and later write \b and \f where 1.19 writes \u0008 and \u000c;
// the system writes the newer form.
func newerEscapes(s string) string {
	var b strings.Builder
	for i := 0; i < len(s); i++ {
		if s[i] == '\\' && i+1 < len(s) {
			switch {
			case strings.HasPrefix(s[i:], `\u0008`):
				b.WriteString(`\b`)
				i += 5
			case strings.HasPrefix(s[i:], `\u000c`):
				b.WriteString(`\f`)
				i += 5
			default:
				b.WriteString(s[i : i+2])
				i++
			}
			continue
		}
		b.WriteByte(s[i])
	}
	return b.String()
}

func jsonOut(v any) string {
	b, err := json.Marshal(v)
	if err != nil {
		return "error: " + err.Error()
	}
	return newerEscapes(string(b))
}

func jsonIndent(v any) string {
	b, err := json.MarshalIndent(v, "", "  ")
	if err != nil {
		return "error: " + err.Error()
	}
	return newerEscapes(string(b))
}

// Go refuses to write a time outside the years 0..9999 as JSON; the system
// writes it (such times do not occur in its records).
func jsonInRange(t time.Time) string {
	if t.Year() < 0 || t.Year() > 9999 {
		return "-"
	}
	return jsonOut(t)
}

func atoi(s string) int {
	n, err := strconv.Atoi(s)
	if err != nil {
		panic(err)
	}
	return n
}

func floatOf(h string) float64 {
	u, err := strconv.ParseUint(h, 16, 64)
	if err != nil {
		panic(err)
	}
	return math.Float64frombits(u)
}

type StringTags struct {
	N int64   `json:",string"`
	S string  `json:",string"`
	B bool    `json:",string"`
	F float64 `json:",string"`
	U uint8   `json:",string"`
}

type Bytes struct {
	B []byte
}

func answer(area string, a []string) string {
	switch area {
	case "quote":
		s := a[0]
		return strings.Join([]string{strconv.Quote(s), strconv.QuoteToASCII(s), fmt.Sprintf("%q|%+q|%#q|%x|% X|%.3s|%8.2q|%-8s|", s, s, s, s, s, s, s, s),
			jsonOut(s), fmt.Sprint(strconv.CanBackquote(s)), fmt.Sprint(utf8.ValidString(s))}, "|")
	case "rune":
		r := rune(atoi(a[0]))
		return strings.Join([]string{strconv.QuoteRune(r), strconv.QuoteRuneToASCII(r), fmt.Sprint(strconv.IsPrint(r)),
			fmt.Sprintf("%c|%q|%U|%#U|%+q|%x", r, r, r, r, r, r)}, "|")
	case "isprint":
		return isprintRanges()
	case "ffmt":
		f := floatOf(a[0])
		bits := atoi(a[3])
		if bits == 32 {
			f = float64(float32(f))
		}
		return strconv.FormatFloat(f, a[1][0], atoi(a[2]), bits)
	case "fverb":
		f := floatOf(a[0])
		return fmt.Sprintf(a[1], f) + "|" + fmt.Sprintf(a[1], float32(f))
	case "pfloat":
		var out []string
		if v, err := strconv.ParseFloat(a[0], 64); err != nil {
			out = append(out, err.Error())
		} else {
			out = append(out, strconv.FormatFloat(v, 'g', -1, 64))
		}
		if v, err := strconv.ParseInt(a[0], 10, 64); err != nil {
			out = append(out, err.Error())
		} else {
			out = append(out, fmt.Sprint(v))
		}
		if v, err := strconv.ParseUint(a[0], 10, 32); err != nil {
			out = append(out, err.Error())
		} else {
			out = append(out, fmt.Sprint(v))
		}
		if v, err := strconv.ParseBool(a[0]); err != nil {
			out = append(out, err.Error())
		} else {
			out = append(out, fmt.Sprint(v))
		}
		if v, err := strconv.Unquote(a[0]); err != nil {
			out = append(out, err.Error())
		} else {
			out = append(out, strconv.Quote(v))
		}
		return strings.Join(out, "|")
	case "dur":
		n, _ := strconv.ParseInt(a[0], 10, 64)
		d := time.Duration(n)
		return fmt.Sprintf("%s|%v|%d|%q|%8s", d, d, d, d, d) + "|" + jsonOut(d)
	case "pdur":
		d, err := time.ParseDuration(a[0])
		if err != nil {
			return err.Error()
		}
		return fmt.Sprintf("%d", int64(d)) + "|" + d.String()
	case "time":
		sec, _ := strconv.ParseInt(a[0], 10, 64)
		nsec, _ := strconv.ParseInt(a[1], 10, 64)
		off := atoi(a[3])
		t := time.Unix(sec, nsec).UTC()
		if a[2] != "UTC" || off != 0 {
			t = t.In(time.FixedZone(a[2], off))
		}
		return strings.Join([]string{t.String(), t.Format(time.RFC3339), t.Format(time.RFC3339Nano), fmt.Sprintf("%v|%#v", t, t), jsonInRange(t),
			fmt.Sprint(t.Year(), int(t.Month()), t.Day(), t.Hour(), t.Minute(), t.Second(), t.Nanosecond(), int(t.Weekday()), t.Unix(), t.IsZero())}, "|")
	case "ptime":
		t, err := time.Parse(time.RFC3339, a[0])
		if err != nil {
			return err.Error()
		}
		return t.String() + "|" + t.Format(time.RFC3339Nano)
	case "fmt":
		v := values()[atoi(a[1])]
		return fmt.Sprintf(a[0], v)
	case "jmarshal":
		v := values()[atoi(a[0])]
		return jsonOut(v) + "|" + jsonIndent(v)
	case "jfloat":
		f := floatOf(a[0])
		return jsonOut(f) + "|" + jsonOut(float32(f))
	case "jparse":
		var v any
		err := json.Unmarshal([]byte(a[0]), &v)
		return errs(err)
	case "jstring":
		var v StringTags
		err := json.Unmarshal([]byte(a[0]), &v)
		return errs(err) + "|" + fmt.Sprintf("%+v", v)
	case "jbytes":
		var v Bytes
		err := json.Unmarshal([]byte(a[0]), &v)
		return errs(err) + "|" + fmt.Sprintf("%q", v.B)
	case "tmpl":
		t, err := template.New("t").Parse(a[0])
		if err != nil {
			return "parse: " + err.Error()
		}
		var data any
		if i := atoi(a[1]); i >= 0 {
			data = records()[i]
		}
		var b strings.Builder
		err = t.Execute(&b, data)
		return b.String() + "|" + errs(err)
	case "yaml":
		v := values()[atoi(a[0])]
		b, err := yaml.Marshal(v)
		if err != nil {
			return "error: " + err.Error()
		}
		return string(b)
	case "ymap":
		m := map[string]string{}
		for i := 0; i+1 < len(a); i += 2 {
			m[a[i]] = a[i+1]
		}
		b, err := yaml.Marshal(m)
		if err != nil {
			return "error: " + err.Error()
		}
		return string(b)
	}
	panic("unknown area " + area)
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<26)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		fields := strings.Split(in.Text(), "\t")
		args := make([]string, 0, len(fields)-1)
		for _, f := range fields[1:] {
			b, err := hex.DecodeString(f)
			if err != nil {
				panic(err)
			}
			args = append(args, string(b))
		}
		res := func() (s string) {
			defer func() {
				if r := recover(); r != nil {
					s = fmt.Sprint("panic: ", r)
				}
			}()
			return answer(fields[0], args)
		}()
		out.WriteString(hex.EncodeToString([]byte(res)))
		out.WriteByte('\n')
	}
}
