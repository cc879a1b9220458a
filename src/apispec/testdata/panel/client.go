// A stand-in for the panel's hand-written transport: the names and call
// shapes the generated files of package agent rely on, so that the tests
// can compile them. It sends nothing.
package agent

import (
	"context"
	"time"
)

// Client is the panel's connection to one node.
type Client struct {
	BaseURL string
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

func mutate[T any](ctx context.Context, c *Client, op string, params any, wait Wait) (*Mutation[T], error) {
	return &Mutation[T]{Task: op}, ctx.Err()
}

func query[T any](ctx context.Context, c *Client, op string, params any) (*T, error) {
	var v T
	return &v, ctx.Err()
}

func queryValue[T any](ctx context.Context, c *Client, op string, params any) (T, error) {
	var v T
	return v, ctx.Err()
}
