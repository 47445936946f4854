// Answers every request with one line, on the port the sandbox gives.
package main

import (
	"net/http"
	"os"
)

func main() {
	port := os.Getenv("PORT")
	if port == "" {
		port = "8080"
	}
	http.HandleFunc("/", func(w http.ResponseWriter, r *http.Request) { w.Write([]byte("hello from go\n")) })
	http.ListenAndServe("0.0.0.0:"+port, nil)
}
