// The panel's transport under the generated files of package agent (its
// records are the apispec tests' types.go, copied beside it): each
// operation is looked up in the generated catalogue (OpList) and sent as
// its method and path say, path fields in the path, query fields in the
// query, body fields as a JSON object; a mutation answered 202 is followed
// as a task to its end for as long as the caller waits.
package agent

import (
	"bytes"
	"context"
	"crypto/tls"
	"crypto/x509"
	"encoding/json"
	"fmt"
	"io"
	"net"
	"net/http"
	"net/url"
	"os"
	"strings"
	"time"
)

// NewClient speaks to the node at base with the panel's certificate,
// trusting only the CA bundle for the node's; a connect address other than
// empty is dialled in place of the URL's host.
func NewClient(base, connect, caFile, certFile, keyFile string) (*Client, error) {
	pem, err := os.ReadFile(caFile)
	if err != nil {
		return nil, err
	}
	pool := x509.NewCertPool()
	if !pool.AppendCertsFromPEM(pem) {
		return nil, fmt.Errorf("%s holds no certificate", caFile)
	}
	pair, err := tls.LoadX509KeyPair(certFile, keyFile)
	if err != nil {
		return nil, err
	}
	tr := &http.Transport{TLSClientConfig: &tls.Config{RootCAs: pool, Certificates: []tls.Certificate{pair},
		MinVersion: tls.VersionTLS13}}
	if connect != "" {
		var d net.Dialer
		tr.DialContext = func(ctx context.Context, network, _ string) (net.Conn, error) {
			return d.DialContext(ctx, network, connect)
		}
	}
	return &Client{BaseURL: strings.TrimSuffix(base, "/"), HTTP: &http.Client{Transport: tr, Timeout: time.Minute}}, nil
}

// APIError is the node's error answer.
type APIError struct {
	Status  int
	Code    string `json:"code"`
	Message string `json:"message"`
}

func (e *APIError) Error() string { return fmt.Sprintf("HTTP %d %s: %s", e.Status, e.Code, e.Message) }

func opMeta(name string) (*OpMeta, error) {
	for _, m := range OpList {
		if m.Name == name {
			return m, nil
		}
	}
	return nil, fmt.Errorf("operation %s is not in the catalogue", name)
}

// call sends one operation and returns the answer's body.
func (c *Client) call(ctx context.Context, op string, params any, extra url.Values) (int, []byte, error) {
	m, err := opMeta(op)
	if err != nil {
		return 0, nil, err
	}
	fields := map[string]any{}
	if params != nil {
		b, err := json.Marshal(params)
		if err != nil {
			return 0, nil, err
		}
		if err := json.Unmarshal(b, &fields); err != nil {
			return 0, nil, err
		}
	}
	path, query, body := m.Path, url.Values{}, map[string]any{}
	for _, f := range m.Fields {
		v, ok := fields[f.Name]
		if !ok {
			continue
		}
		switch f.In {
		case "path":
			path = strings.ReplaceAll(path, "{"+f.Name+"}", url.PathEscape(fmt.Sprint(v)))
		case "query":
			query.Set(f.Name, fmt.Sprint(v))
		default:
			body[f.Name] = v
		}
	}
	for k, vs := range extra {
		query[k] = vs
	}
	u := c.BaseURL + path
	if len(query) > 0 {
		u += "?" + query.Encode()
	}
	var rd io.Reader
	if m.Method != http.MethodGet && m.Method != http.MethodDelete {
		b, _ := json.Marshal(body)
		rd = bytes.NewReader(b)
	}
	req, err := http.NewRequestWithContext(ctx, m.Method, u, rd)
	if err != nil {
		return 0, nil, err
	}
	if rd != nil {
		req.Header.Set("Content-Type", "application/json")
	}
	return c.send(req)
}

func (c *Client) send(req *http.Request) (int, []byte, error) {
	resp, err := c.HTTP.Do(req)
	if err != nil {
		return 0, nil, err
	}
	defer resp.Body.Close()
	b, err := io.ReadAll(resp.Body)
	if err != nil {
		return resp.StatusCode, nil, err
	}
	if resp.StatusCode >= 400 {
		e := &APIError{Status: resp.StatusCode}
		var wrapped struct {
			Error *APIError `json:"error"`
		}
		if json.Unmarshal(b, &wrapped) == nil && wrapped.Error != nil {
			e.Code, e.Message = wrapped.Error.Code, wrapped.Error.Message
		} else {
			e.Message = strings.TrimSpace(string(b))
		}
		return resp.StatusCode, nil, e
	}
	return resp.StatusCode, b, nil
}

func query[T any](ctx context.Context, c *Client, op string, params any) (*T, error) {
	_, b, err := c.call(ctx, op, params, nil)
	if err != nil {
		return nil, err
	}
	var v T
	if err := json.Unmarshal(b, &v); err != nil {
		return nil, fmt.Errorf("%s: %w", op, err)
	}
	return &v, nil
}

func queryValue[T any](ctx context.Context, c *Client, op string, params any) (T, error) {
	var v T
	p, err := query[T](ctx, c, op, params)
	if err != nil {
		return v, err
	}
	return *p, nil
}

// taskAnswer is a task record as the node shows it.
type taskAnswer struct {
	ID     string          `json:"id"`
	State  string          `json:"state"`
	Result json.RawMessage `json:"result"`
	Error  *APIError       `json:"error"`
}

func mutate[T any](ctx context.Context, c *Client, op string, params any, wait Wait) (*Mutation[T], error) {
	extra := url.Values{}
	if wait.For > 0 {
		extra.Set("wait", wait.For.String())
	}
	status, b, err := c.call(ctx, op, params, extra)
	if err != nil {
		return nil, err
	}
	var answer struct {
		Task   json.RawMessage `json:"task"`
		Result json.RawMessage `json:"result"`
	}
	if err := json.Unmarshal(b, &answer); err != nil {
		return nil, fmt.Errorf("%s: %w", op, err)
	}
	var t taskAnswer
	if json.Unmarshal(answer.Task, &t) != nil {
		_ = json.Unmarshal(answer.Task, &t.ID)
	}
	m := &Mutation[T]{Task: t.ID, State: t.State}
	result := answer.Result
	if status == http.StatusAccepted {
		deadline := time.Now().Add(wait.For)
		for m.State != "done" && m.State != "failed" && m.State != "cancelled" && time.Now().Before(deadline) {
			time.Sleep(500 * time.Millisecond)
			req, err := http.NewRequestWithContext(ctx, http.MethodGet, c.BaseURL+"/v1/tasks/"+url.PathEscape(m.Task), nil)
			if err != nil {
				return nil, err
			}
			_, tb, err := c.send(req)
			if err != nil {
				return nil, err
			}
			if err := json.Unmarshal(tb, &t); err != nil {
				return nil, err
			}
			m.State, result = t.State, t.Result
		}
		if m.State == "failed" && t.Error != nil {
			return m, t.Error
		}
	} else if m.State == "" {
		m.State = "done"
	}
	if len(result) > 0 && string(result) != "null" {
		var v T
		if err := json.Unmarshal(result, &v); err != nil {
			return m, fmt.Errorf("%s: %w", op, err)
		}
		m.Result = &v
	}
	return m, nil
}
