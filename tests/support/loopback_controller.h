#pragma once

// A controller stand-in for tests: real HTTP servers on loopback (port 0) that
// record every request and answer from per-route scripts, a small forward
// proxy, and a certificate authority generated at test time for the TLS
// listener. Heavy networking headers stay in the source file.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zent {
namespace testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as a listener received it.
struct RecordedRequest {
  std::string listener;  // the name of the listener that received it
  std::string method;
  std::string target;  // the request target as sent (absolute form at the proxy)
  std::string path;    // target without its query (and without scheme and host)
  std::string query;   // text after "?", empty when there is none
  HeaderList headers;  // in the order received
  std::string body;

  bool hasHeader(const std::string& name) const;      // name compared without case
  std::string header(const std::string& name) const;  // "" when missing
};

// How a listener answers one request.
struct ScriptedReply {
  enum class Action {
    RESPOND,  // write the response below
    DROP,     // close the connection without answering
    HOLD,     // answer once releaseHeld() was called; dropped when the server stops
  };
  enum class Framing {
    CONTENT_LENGTH,  // "Content-Length" with the body's size (or declaredLength)
    CHUNKED,         // "Transfer-Encoding: chunked"
    NONE,            // neither header; the body follows, then the connection closes
  };

  int status = 200;
  std::string reason = "OK";
  std::string body;
  // When non-zero, the body is this many bytes of 'z' produced while writing
  // (for large bodies), in place of `body`.
  std::uint64_t generatedBodySize = 0;
  // Chunked framing: the size of each chunk (the last may be shorter); 0
  // sends chunks of 64 KiB.
  std::uint64_t chunkBytes = 0;
  HeaderList headers;  // extra response headers
  Framing framing = Framing::CONTENT_LENGTH;
  // Sent as "Content-Length" in place of the real size; the connection is
  // closed after the body.
  std::int64_t declaredLength = -1;
  Action action = Action::RESPOND;
  std::chrono::milliseconds delay{0};  // before answering
  // When non-zero, the raw response goes out this many bytes at a time with
  // trickleInterval between writes.
  std::size_t trickleBytes = 0;
  std::chrono::milliseconds trickleInterval{0};

  static ScriptedReply ok(std::string body);
  static ScriptedReply withStatus(int status, std::string body = std::string());
  static ScriptedReply chunked(std::string body);
  static ScriptedReply drop();
  static ScriptedReply hold();
};

// One HTTP or HTTPS listener on 127.0.0.1 with its scripts and records.
class LoopbackServer {
 public:
  // PEM texts of the certificate chain and key for a TLS listener.
  struct TlsIdentity {
    std::string certificatePem;
    std::string privateKeyPem;
  };

  explicit LoopbackServer(std::string name);
  LoopbackServer(std::string name, TlsIdentity identity);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  const std::string& name() const;
  int port() const;
  bool tls() const;

  // Scripts the answers for a method and a path (without query): each request
  // takes the next reply, the last one repeats. Unscripted routes get the
  // default reply (200 with the body "ok" unless set).
  void script(const std::string& method, const std::string& path, std::vector<ScriptedReply> replies);
  void script(const std::string& method, const std::string& path, ScriptedReply reply);
  void setDefaultReply(ScriptedReply reply);

  std::vector<RecordedRequest> requests() const;
  // Waits until at least n requests were recorded, at most `limit`.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Replies that were written whole, and replies whose writing failed because
  // the peer went away.
  std::size_t completedReplies() const;
  std::size_t abortedReplies() const;
  bool waitForAbortedReplies(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Lets held requests answer (with their reply read as RESPOND), those
  // waiting now and those still to come.
  void releaseHeld();
  void clear();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A forward proxy on 127.0.0.1: absolute-form requests are forwarded (one
// request per connection) and CONNECT opens a tunnel. Records each request.
class LoopbackProxy {
 public:
  LoopbackProxy();
  ~LoopbackProxy();
  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;

  int port() const;
  std::vector<RecordedRequest> requests() const;
  bool waitForRequests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A throw-away certificate authority in a temporary directory, removed with
// the object. caFile() is its certificate in PEM; caDir() holds the same
// certificate under its subject-hash name, as a trust directory.
class TestCertificateAuthority {
 public:
  explicit TestCertificateAuthority(const std::string& commonName = "Loopback Test CA");
  ~TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  const std::string& caFile() const;
  const std::string& caDir() const;
  // A server certificate signed by this authority for the DNS names and IP
  // addresses given (for example {"localhost", "127.0.0.1"}).
  LoopbackServer::TlsIdentity issue(const std::vector<std::string>& names) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The usual set for client tests: a controller listener, an analytics sink
// listener and a forward proxy, all plain HTTP; a TLS controller listener
// (with its authority) is made on first use.
class LoopbackController {
 public:
  LoopbackController();
  ~LoopbackController();

  LoopbackServer& controller() { return *controller_; }
  LoopbackServer& analytics() { return *analytics_; }
  LoopbackProxy& proxy() { return *proxy_; }
  // Listener "tls" with a certificate for "localhost" and "127.0.0.1".
  LoopbackServer& tlsController();
  const TestCertificateAuthority& authority();

 private:
  std::unique_ptr<LoopbackServer> controller_;
  std::unique_ptr<LoopbackServer> analytics_;
  std::unique_ptr<LoopbackProxy> proxy_;
  std::unique_ptr<TestCertificateAuthority> authority_;
  std::unique_ptr<LoopbackServer> tls_;
};

}  // namespace testing
}  // namespace zent
