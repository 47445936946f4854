// An independent yamux peer for the interoperability test: Debian's
// packaged Go yamux on one loopback TCP connection. With -listen it prints
// the port it listens on, takes one connection and is the yamux server;
// with -dial it connects and is the client. Every stream the other side
// opens starts with one command line:
//
//	echo          send back every byte until the other side closes
//	open N        open a stream of our own and write N pattern bytes on it
//	ping          ping the other side and answer "pong"
//	goaway        tell the other side to open no more streams, answer "ok"
//	tryopen       try to open a stream; answer "opened" or "refused"
package main

import (
	"bufio"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"strings"
	"time"

	"github.com/hashicorp/yamux"
)

func pattern(n int) []byte {
	b := make([]byte, n)
	for i := range b {
		b[i] = byte('a' + (i*7+i/251)%26)
	}
	return b
}

func serve(sess *yamux.Session, st net.Conn) {
	defer st.Close()
	r := bufio.NewReader(st)
	line, err := r.ReadString('\n')
	if err != nil {
		return
	}
	f := strings.Fields(line)
	if len(f) == 0 {
		return
	}
	switch f[0] {
	case "echo":
		io.Copy(st, r)
	case "open":
		n, _ := strconv.Atoi(f[1])
		o, err := sess.Open()
		if err != nil {
			fmt.Fprintf(st, "error %v\n", err)
			return
		}
		o.Write(pattern(n))
		o.Close()
		fmt.Fprintf(st, "sent\n")
	case "ping":
		if _, err := sess.Ping(); err != nil {
			fmt.Fprintf(st, "error %v\n", err)
			return
		}
		fmt.Fprintf(st, "pong\n")
	case "goaway":
		sess.GoAway()
		fmt.Fprintf(st, "ok\n")
	case "tryopen":
		o, err := sess.Open()
		if err != nil {
			fmt.Fprintf(st, "refused\n")
			return
		}
		o.Close()
		fmt.Fprintf(st, "opened\n")
	}
}

func main() {
	listen := flag.Bool("listen", false, "listen on a loopback port")
	dial := flag.String("dial", "", "address to dial")
	flag.Parse()
	var conn net.Conn
	if *listen {
		l, err := net.Listen("tcp", "127.0.0.1:0")
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		fmt.Println(l.Addr().(*net.TCPAddr).Port)
		l.(*net.TCPListener).SetDeadline(time.Now().Add(30 * time.Second))
		conn, err = l.Accept()
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		l.Close()
	} else {
		var err error
		conn, err = net.DialTimeout("tcp", *dial, 10*time.Second)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
	}
	cfg := yamux.DefaultConfig()
	cfg.LogOutput = io.Discard
	var sess *yamux.Session
	var err error
	if *listen {
		sess, err = yamux.Server(conn, cfg)
	} else {
		sess, err = yamux.Client(conn, cfg)
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	// The test ends the session; a peer left without one ends by itself.
	go func() {
		time.Sleep(60 * time.Second)
		os.Exit(2)
	}()
	for {
		st, err := sess.Accept()
		if err != nil {
			return
		}
		go serve(sess, st)
	}
}
