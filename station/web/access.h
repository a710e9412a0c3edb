// Who may use the station's web front end: where it listens, the bearer
// token it asks for, and the checks every request passes before a handler
// sees it.
//
// Plain functions and a small value type; no shared state, callable from any
// thread.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace station::web {

// A listen address or token file the front end cannot use; the message
// names what is wrong. The program reports it as a usage error.
class AccessError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct ListenAddress {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: any free port (the server says which)
};

// "HOST:PORT", "[V6]:PORT" or ":PORT" (the loopback address). Throws
// AccessError.
ListenAddress parseListenAddress(const std::string &text);

// Whether `host` is a loopback address or name (127.0.0.0/8, ::1, localhost).
bool isLoopback(const std::string &host);

// The token in `path`, held as a private key is: a regular file of the
// user's own, neither readable nor writable by group or others, of one
// line (its line end optional) of at least 16 token characters (printable
// ASCII, no blanks). Anything else is refused, saying what to do. Throws
// AccessError.
std::string readTokenFile(const std::string &path);

// Whether an Authorization header carries `token`: as "Bearer TOKEN", or as
// the password of "Basic base64(USER:TOKEN)" (what a browser sends after its
// login prompt; the user name is not checked). The comparison takes the same
// time whatever the header holds.
bool authorizationCarries(const std::string &header, const std::string &token);

// Whether a request's Host header names this machine's loopback interface
// (localhost, 127.0.0.1, [::1], any port). Without a token the server takes
// only such requests, so a web page from elsewhere cannot reach it through a
// name that resolves to 127.0.0.1 (DNS rebinding).
bool hostHeaderIsLoopback(const std::string &host);

}  // namespace station::web
