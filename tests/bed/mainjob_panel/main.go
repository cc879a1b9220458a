// The panel's side of the main job's API step: one call of the node's API
// made through the client `kelvctl agent client --write` generates (package
// agent), over mutual TLS with the panel's certificate, as the panel makes
// it. It lists the node's domains and prints one line each.
//
//	panel-client -node https://HOST:PORT [-connect ADDR:PORT] -ca CA -cert CERT -key KEY
package main

import (
	"context"
	"flag"
	"fmt"
	"os"
	"time"

	"kelvra-panel/internal/agent"
)

func main() {
	node := flag.String("node", "", "the node's base URL, https://host:port")
	ca := flag.String("ca", "", "the CA bundle the node's certificate is checked with")
	cert := flag.String("cert", "", "the panel's client certificate")
	key := flag.String("key", "", "the panel's client key")
	connect := flag.String("connect", "", "the address to connect to instead of the URL's host (the name is still checked)")
	flag.Parse()
	c, err := agent.NewClient(*node, *connect, *ca, *cert, *key)
	if err != nil {
		fmt.Fprintln(os.Stderr, "panel-client:", err)
		os.Exit(1)
	}
	ctx, cancel := context.WithTimeout(context.Background(), 30*time.Second)
	defer cancel()
	domains, err := c.DomainList(ctx)
	if err != nil {
		fmt.Fprintln(os.Stderr, "panel-client: domain.list:", err)
		os.Exit(1)
	}
	fmt.Printf("agent protocol %s; domain.list answered %d domain(s)\n", agent.Protocol, len(domains))
	for _, d := range domains {
		fmt.Printf("%s account=%s php=%s\n", d.Name, d.Account, d.PHP)
	}
}
