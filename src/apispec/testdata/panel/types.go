// The names the generated files of package agent rely on beside the
// transport's functions: the client, the wait and mutation shapes and the
// catalogue's records. Shared by the tests' stand-in transport (client.go)
// and the main job's real one (tests/bed/mainjob_panel).
package agent

import (
	"net/http"
	"time"
)

// Client is the panel's connection to one node.
type Client struct {
	BaseURL string
	HTTP    *http.Client // the connection the transport sends with
}

// Wait says how long to wait for a mutation's task; zero queues it.
type Wait struct {
	For time.Duration
}

// Mutation is the task a mutation became, with its result once finished.
type Mutation[T any] struct {
	Task   string
	State  string
	Result *T
}

// FieldMeta describes one parameter of an operation.
type FieldMeta struct {
	Name     string
	In       string
	Type     string
	Required bool
	Secret   bool
	Enum     []string
}

// OpMeta describes one operation of the catalogue.
type OpMeta struct {
	Name          string
	Method        string
	Path          string
	Summary       string
	Group         string
	Mutates       bool
	Destructive   bool
	ReturnsSecret bool
	Billable      bool
	AIExposed     bool
	NodeRoles     []string
	Fields        []FieldMeta
}
