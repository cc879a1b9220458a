// A stand-in for the panel's hand-written transport: the names and call
// shapes the generated files of package agent rely on, so that the tests
// can compile them. It sends nothing.
package agent

import "context"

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
