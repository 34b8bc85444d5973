// The side-by-side Go net/http server for `make bench`: the same two answers the server
// console gives, built the way a Go program builds them (a fresh health object per request;
// the session table behind a mutex, copied and encoded per request). Standard library only.
package main

import (
	"encoding/json"
	"flag"
	"fmt"
	"log"
	"net"
	"net/http"
	"os"
	"strconv"
	"sync"
	"time"
)

type sessionInfo struct {
	ID        string `json:"id"`
	Name      string `json:"name"`
	Kind      string `json:"kind"`
	CreatedAt string `json:"created_at"`
	LastSeen  string `json:"last_seen"`
}

var (
	mu       sync.Mutex
	sessions = map[string]sessionInfo{}
)

func writeJSON(w http.ResponseWriter, v any, status int) {
	w.Header().Set("Content-Type", "application/json; charset=utf-8")
	w.WriteHeader(status)
	_ = json.NewEncoder(w).Encode(v)
}

func main() {
	port := flag.Int("port", 0, "port on 127.0.0.1")
	count := flag.Int("sessions", 100, "sessions in the table")
	flag.Parse()

	stamp := time.Now().Format(time.RFC3339)
	for i := 0; i < *count; i++ {
		id := "client-20250301-" + strconv.Itoa(100000+i)
		sessions[id] = sessionInfo{id, "workstation-" + strconv.Itoa(i), "vesk-client", stamp, stamp}
	}

	mux := http.NewServeMux()
	mux.HandleFunc("/health", func(w http.ResponseWriter, r *http.Request) {
		writeJSON(w, map[string]any{"mode": "server", "ok": true, "real": false, "shell": true,
			"time": time.Now().Format(time.RFC3339)}, http.StatusOK)
	})
	mux.HandleFunc("/api/presence/sessions", func(w http.ResponseWriter, r *http.Request) {
		mu.Lock()
		list := make([]sessionInfo, 0, len(sessions))
		for _, s := range sessions {
			list = append(list, s)
		}
		mu.Unlock()
		writeJSON(w, map[string]any{"ok": true, "sessions": list}, http.StatusOK)
	})

	ln, err := net.Listen("tcp", "127.0.0.1:"+strconv.Itoa(*port))
	if err != nil {
		log.Fatal(err)
	}
	fmt.Fprintln(os.Stdout, "listening", ln.Addr().String())
	srv := &http.Server{Handler: mux, ReadHeaderTimeout: 5 * time.Second}
	log.Fatal(srv.Serve(ln))
}
