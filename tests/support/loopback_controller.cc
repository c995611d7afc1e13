#include "support/loopback_controller.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

namespace zent {
namespace testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// The size check comes first because the three-iterator std::equal would otherwise read past the
// end of a shorter b.
bool equalsNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values other than EOF, so bytes above 127 must
           // be made unsigned before the call.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Splits a request target into path and query; an absolute-form target loses
// its scheme and authority.
void splitTarget(const std::string& target, std::string& path, std::string& query) {
  std::string rest = target;
  auto scheme = rest.find("://");
  if (scheme != std::string::npos && rest.compare(0, 4, "http") == 0) {
    auto slash = rest.find('/', scheme + 3);
    rest = slash == std::string::npos ? "/" : rest.substr(slash);
  }
  auto q = rest.find('?');
  // Without a question mark q is npos, and substr(0, npos) takes the whole target as the path.
  path = rest.substr(0, q);
  query = q == std::string::npos ? std::string() : rest.substr(q + 1);
}

// Copies the parsed request into plain strings, so the record outlives the parser. Header fields
// keep their order, and repeated names stay as separate entries.
template <class Body>
RecordedRequest recordOf(const std::string& listener, const bhttp::request<Body>& req) {
  RecordedRequest r;
  r.listener = listener;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  splitTarget(r.target, r.path, r.query);
  for (const auto& field : req) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  r.body = req.body();
  return r;
}

// Connection threads of one listener. Stopping shuts every open socket down
// (which unblocks the threads) and joins them.
class ConnectionThreads {
 public:
  ~ConnectionThreads() { stop(); }

  // Starts work on a new thread and first joins those that have finished, so a long-lived listener
  // does not pile up dead threads.
  void spawn(std::function<void()> work) {
    std::lock_guard<std::mutex> lock(mutex_);
    reapLocked();
    // The flag is shared by the list entry and the thread. It is set as the thread's last step, so
    // a join after seeing it true waits hardly at all.
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::thread([work = std::move(work), done]() {
                          work();
                          done->store(true);
                        }),
                        done});
  }
  // Registers a descriptor to shut down on stop; false when already stopping.
  bool track(int fd) {
    // Checking stopping_ and inserting happen under the lock that stop() takes, so a descriptor is
    // either refused here or seen by stop() and shut down.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    fds_.insert(fd);
    return true;
  }
  void untrack(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    fds_.erase(fd);
  }
  bool stopping() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
  }
  // Sleeps up to `d`; false when stopping began.
  bool sleepFor(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate form of wait_for returns the predicate's value, so true means stopping began;
    // the negation turns that into "slept the full time".
    return !cv_.wait_for(lock, d, [&] { return stopping_; });
  }
  // Waits until `ready` or stopping; false when stopping.
  bool waitUntil(const std::function<bool()>& ready) {
    // The callback runs with mutex_ held. A callback that takes a second lock fixes the order as
    // this mutex first, and other code must not take the two the other way round.
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return stopping_ || ready(); });
    return !stopping_;
  }
  // Taking and releasing the lock before notifying closes a gap: a waiter that has just found its
  // condition false still holds the mutex, so it is asleep by the time the wakeup is sent.
  void notify() {
    { std::lock_guard<std::mutex> lock(mutex_); }
    cv_.notify_all();
  }
  std::mutex& mutex() { return mutex_; }

  // Safe to repeat: a second call finds the thread list already emptied by the swap.
  void stop() {
    std::list<Entry> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      // Descriptors are shut down but not closed, because the connection threads own the sockets.
      // A blocked read or write then returns and its thread can end.
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      // The list is moved out so that joining happens without the lock; a finishing thread needs
      // the same lock for untrack() and would otherwise deadlock.
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads)
      if (t.thread.joinable()) t.thread.join();
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // The caller must hold mutex_. Threads whose flag is still false are left running.
  void reapLocked() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::list<Entry> threads_;
  // Descriptors borrowed from live sockets, kept for stop() alone.
  std::set<int> fds_;
  // Set once by stop() and not reset, so an instance cannot be used again after stopping.
  bool stopping_ = false;
};

// A loopback acceptor with its accept thread; each connection runs `serve`.
class Acceptor {
 public:
  // Binds, listens and learns the port before the accept thread starts. A client may connect as
  // soon as the constructor returns, since the kernel queues connections on a listening socket.
  Acceptor(ConnectionThreads& threads, std::function<void(tcp::socket)> serve)
      : threads_(threads), acceptor_(io_), serve_(std::move(serve)) {
    // Port 0 lets the system choose a free port, so servers running side by side do not collide;
    // the chosen one is read back after the bind.
    tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { run(); });
  }
  ~Acceptor() { stop(); }
  int port() const { return port_; }
  void stop() {
    // The exchange lets one caller through, so the explicit stop() of an owner and the later one
    // from the destructor do not both close the acceptor.
    if (stopped_.exchange(true)) return;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    // The join comes before the close, so the accept thread does not work on a closed acceptor.
    if (thread_.joinable()) thread_.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

 private:
  void run() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec || stopped_ || threads_.stopping()) return;
      // std::function needs a copyable callable and a socket can only be moved, so the socket
      // travels in a shared_ptr.
      auto shared = std::make_shared<tcp::socket>(std::move(socket));
      threads_.spawn([this, shared]() {
        // The descriptor is read before the socket is moved into serve_, as a moved-from socket no
        // longer has it.
        int fd = shared->native_handle();
        if (!threads_.track(fd)) return;
        serve_(std::move(*shared));
        threads_.untrack(fd);
      });
    }
  }

  ConnectionThreads& threads_;
  // Must be declared before acceptor_, which is built on it. Accepted sockets use it too, so this
  // object has to outlive the connection threads.
  net::io_context io_;
  tcp::acceptor acceptor_;
  std::function<void(tcp::socket)> serve_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopped_{false};
};

// net::write repeats until all bytes are out or an error occurs. A peer that has gone away gives
// false instead of an exception, which would end the program on a connection thread.
template <class Stream>
bool writeAll(Stream& stream, const char* data, std::size_t size) {
  boost::system::error_code ec;
  net::write(stream, net::buffer(data, size), ec);
  return !ec;
}

}  // namespace

bool RecordedRequest::hasHeader(const std::string& name) const {
  for (const auto& h : headers)
    if (equalsNoCase(h.first, name)) return true;
  return false;
}

// Returns the first match when a name is repeated. An absent header and an empty one both give an
// empty string; hasHeader() tells them apart.
std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& h : headers)
    if (equalsNoCase(h.first, name)) return h.second;
  return std::string();
}

ScriptedReply ScriptedReply::ok(std::string body) {
  ScriptedReply r;
  r.body = std::move(body);
  return r;
}

// The reason phrase is the same for any status, so a test cannot rely on standard phrases such as
// "Not Found".
ScriptedReply ScriptedReply::withStatus(int status, std::string body) {
  ScriptedReply r;
  r.status = status;
  r.reason = "Scripted";
  r.body = std::move(body);
  return r;
}

ScriptedReply ScriptedReply::chunked(std::string body) {
  ScriptedReply r = ok(std::move(body));
  r.framing = Framing::CHUNKED;
  return r;
}

// The request is still recorded, then the connection closes without a byte of reply.
ScriptedReply ScriptedReply::drop() {
  ScriptedReply r;
  r.action = Action::DROP;
  return r;
}

// The body "held" goes out once releaseHeld() has been called; if the server stops first, nothing
// is written.
ScriptedReply ScriptedReply::hold() {
  ScriptedReply r = ok("held");
  r.action = Action::HOLD;
  return r;
}

// ---------------------------------------------------------------------------
// LoopbackServer

struct LoopbackServer::Impl {
  std::string name;
  bool tls = false;
  std::unique_ptr<net::ssl::context> sslContext;

  // Guards the scripts, default reply, records, counters and heldReleased. The name and TLS fields
  // need no lock, as they are set before the acceptor starts and are only read afterwards.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Keyed by method and path without the query, so a script for "/a" also answers "/a?x=1".
  std::map<std::pair<std::string, std::string>, std::vector<ScriptedReply>> scripts;
  ScriptedReply defaultReply = ScriptedReply::ok("ok");
  std::vector<RecordedRequest> records;
  std::size_t completed = 0;
  std::size_t aborted = 0;
  bool heldReleased = false;

  ConnectionThreads threads;
  std::unique_ptr<Acceptor> acceptor;

  // Replies are used up in order and the last one stays: a script of A, B answers A, B, B and so
  // on. An unknown key or an empty list gives the default reply.
  ScriptedReply take(const std::string& method, const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = scripts.find({method, path});
    if (it == scripts.end() || it->second.empty()) return defaultReply;
    ScriptedReply reply = it->second.front();
    if (it->second.size() > 1) it->second.erase(it->second.begin());
    return reply;
  }

  void record(RecordedRequest r) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      records.push_back(std::move(r));
    }
    changed.notify_all();
  }

  // Counts a reply as completed when all of it was written, else as aborted. Dropped connections
  // and those stopped during a hold or delay are counted in neither.
  void countReply(bool whole) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      (whole ? completed : aborted)++;
    }
    changed.notify_all();
  }

  // Writes the raw response, trickled when the script says so.
  template <class Stream>
  bool writeReply(Stream& stream, const ScriptedReply& reply, bool closeAfter) {
    // With trickleBytes 4, a 10-byte piece goes out as 4, 4 and 2 bytes with two pauses. The pause
    // is skipped before the first part of each piece, and a stop during a pause makes the reply
    // count as aborted.
    auto send = [&](const char* data, std::size_t size) {
      if (reply.trickleBytes == 0) return writeAll(stream, data, size);
      for (std::size_t off = 0; off < size; off += reply.trickleBytes) {
        if (off > 0 && !threads.sleepFor(reply.trickleInterval)) return false;
        if (!writeAll(stream, data + off, std::min(reply.trickleBytes, size - off))) return false;
      }
      return true;
    };
    // A non-zero generated size takes precedence over the scripted body and sends filler, so a
    // huge reply needs no matching buffer.
    const std::uint64_t bodySize = reply.generatedBodySize ? reply.generatedBodySize : reply.body.size();
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    for (const auto& h : reply.headers) head += h.first + ": " + h.second + "\r\n";
    switch (reply.framing) {
      case ScriptedReply::Framing::CONTENT_LENGTH:
        // A declared length of zero or more replaces the real size in the header while the body
        // stays as it is, which lets a script announce more or less than it sends.
        head += "Content-Length: " +
                std::to_string(reply.declaredLength >= 0 ? static_cast<std::uint64_t>(reply.declaredLength) : bodySize) +
                "\r\n";
        break;
      case ScriptedReply::Framing::CHUNKED:
        head += "Transfer-Encoding: chunked\r\n";
        break;
      // Without a length or chunks, the client can tell the end of the body only by the connection
      // closing.
      case ScriptedReply::Framing::NONE:
        break;
    }
    if (closeAfter) head += "Connection: close\r\n";
    head += "\r\n";
    if (!send(head.data(), head.size())) return false;

    static const std::string kBlock(65536, 'z');
    const bool chunked = reply.framing == ScriptedReply::Framing::CHUNKED;
    // Without chunked framing, or with no chunk size given, the body is cut into steps of 65536
    // bytes.
    const std::uint64_t chunkBytes = chunked && reply.chunkBytes ? reply.chunkBytes : kBlock.size();
    // Example: 150000 generated bytes in chunks of 100000 give one chunk headed "186a0", written
    // as 65536 and 34464 bytes, and one headed "c350" with the remaining 50000.
    for (std::uint64_t off = 0; off < bodySize;) {
      const std::uint64_t inChunk = std::min<std::uint64_t>(chunkBytes, bodySize - off);
      if (chunked) {
        char size[32];
        int len = std::snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(inChunk));
        if (!send(size, static_cast<std::size_t>(len))) return false;
      }
      for (std::uint64_t done = 0; done < inChunk;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock.size(), inChunk - done));
        // Filler is read from the start of the block each time, which fits because n is at most
        // the block size; a scripted body is read at its running offset.
        const char* data = reply.generatedBodySize ? kBlock.data() : reply.body.data() + off + done;
        if (!send(data, n)) return false;
        done += n;
      }
      if (chunked && !send("\r\n", 2)) return false;
      off += inChunk;
    }
    // The zero-size chunk ends the body. For an empty body it is the only chunk sent.
    if (reply.framing == ScriptedReply::Framing::CHUNKED && !send("0\r\n\r\n", 5)) return false;
    return true;
  }

  template <class Stream>
  void serve(Stream& stream) {
    // Kept across requests on the connection, because a read may already have taken in bytes of
    // the next one.
    beast::flat_buffer buffer;
    for (;;) {
      // A Beast parser handles a single message, so each turn of the loop needs a new one.
      bhttp::request_parser<bhttp::string_body> parser;
      // Raises the limit to 256 MiB (268435456 bytes), as Beast's much lower default would reject
      // large uploads.
      parser.body_limit(std::uint64_t(256) << 20);
      boost::system::error_code ec;
      bhttp::read(stream, buffer, parser, ec);
      // Covers a client that closed the connection as well as a malformed or oversized request; in
      // each case the connection ends without a reply.
      if (ec) return;
      const auto& req = parser.get();
      RecordedRequest rec = recordOf(name, req);
      // The reply is taken before the request is recorded. A test woken by waitForRequests() can
      // therefore change the script without affecting the request it has just seen.
      ScriptedReply reply = take(rec.method, rec.path);
      bool keepAlive = req.keep_alive();
      record(std::move(rec));

      if (reply.action == ScriptedReply::Action::DROP) return;
      if (reply.action == ScriptedReply::Action::HOLD) {
        // The server mutex is taken here inside the ConnectionThreads mutex, which is why
        // releaseHeld() lets go of the first before it touches the second.
        if (!threads.waitUntil([&] {
              std::lock_guard<std::mutex> lock(mutex);
              return heldReleased;
            }))
          return;
      }
      if (reply.delay.count() > 0 && !threads.sleepFor(reply.delay)) return;
      // The connection cannot be reused when the client asked to close it, when closing marks the
      // end of the body, or when the announced length may differ from what was sent.
      bool closeAfter =
          !keepAlive || reply.framing == ScriptedReply::Framing::NONE || reply.declaredLength >= 0;
      bool whole = writeReply(stream, reply, closeAfter);
      countReply(whole);
      if (!whole || closeAfter) return;
    }
  }

  void serveSocket(tcp::socket socket) {
    if (!tls) {
      serve(socket);
    } else {
      net::ssl::stream<tcp::socket> stream(std::move(socket), *sslContext);
      boost::system::error_code ec;
      stream.handshake(net::ssl::stream_base::server, ec);
      if (!ec) serve(stream);
      // The socket is moved back out of the TLS stream so that the plain and TLS paths share the
      // closing code below.
      socket = std::move(stream.next_layer());
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // The predicate runs with the mutex held, so it may read the guarded fields directly but must
  // not lock. The result is false if it still fails when the time is up.
  template <class Pred>
  bool waitFor(std::chrono::milliseconds limit, Pred pred) const {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, pred);
  }
};

LoopbackServer::LoopbackServer(std::string name) : impl_(std::make_unique<Impl>()) {
  impl_->name = std::move(name);
  Impl* impl = impl_.get();
  // Built last, because its thread can serve a connection at once and the rest of Impl must be
  // ready by then.
  impl_->acceptor = std::make_unique<Acceptor>(impl_->threads, [impl](tcp::socket s) { impl->serveSocket(std::move(s)); });
}

LoopbackServer::LoopbackServer(std::string name, TlsIdentity identity) : impl_(std::make_unique<Impl>()) {
  impl_->name = std::move(name);
  impl_->tls = true;
  impl_->sslContext = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
  // Certificate and key have to be loaded before the acceptor exists, as the first handshake may
  // follow immediately. Bad PEM data throws from the constructor.
  impl_->sslContext->use_certificate_chain(net::buffer(identity.certificatePem));
  impl_->sslContext->use_private_key(net::buffer(identity.privateKeyPem), net::ssl::context::pem);
  Impl* impl = impl_.get();
  impl_->acceptor = std::make_unique<Acceptor>(impl_->threads, [impl](tcp::socket s) { impl->serveSocket(std::move(s)); });
}

LoopbackServer::~LoopbackServer() {
  // Accepting ends first, so no connection can be spawned after the thread list has been emptied.
  // The acceptor object itself stays alive until the threads are joined, since they use its
  // handler and io_context.
  impl_->acceptor->stop();
  impl_->threads.stop();
}

const std::string& LoopbackServer::name() const { return impl_->name; }
int LoopbackServer::port() const { return impl_->acceptor->port(); }
bool LoopbackServer::tls() const { return impl_->tls; }

void LoopbackServer::script(const std::string& method, const std::string& path, std::vector<ScriptedReply> replies) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Replaces the list for this key, including replies not yet used.
  impl_->scripts[{method, path}] = std::move(replies);
}

void LoopbackServer::script(const std::string& method, const std::string& path, ScriptedReply reply) {
  script(method, path, std::vector<ScriptedReply>{std::move(reply)});
}

void LoopbackServer::setDefaultReply(ScriptedReply reply) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->defaultReply = std::move(reply);
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->records;
}

bool LoopbackServer::waitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->waitFor(limit, [&] { return impl_->records.size() >= n; });
}

std::size_t LoopbackServer::completedReplies() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->completed;
}

std::size_t LoopbackServer::abortedReplies() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->aborted;
}

bool LoopbackServer::waitForAbortedReplies(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->waitFor(limit, [&] { return impl_->aborted >= n; });
}

// The release is lasting: replies scripted as held after this call go out without waiting, and
// clear() does not undo it.
void LoopbackServer::releaseHeld() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->heldReleased = true;
  }
  impl_->threads.notify();
}

// The default reply and the released state are kept. A reply still being written is counted after
// the reset, so tests that compare counters should let traffic finish first.
void LoopbackServer::clear() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->records.clear();
  impl_->scripts.clear();
  impl_->completed = 0;
  impl_->aborted = 0;
}

// ---------------------------------------------------------------------------
// LoopbackProxy

struct LoopbackProxy::Impl {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<RecordedRequest> records;
  ConnectionThreads threads;
  std::unique_ptr<Acceptor> acceptor;

  // Copies bytes from one socket to the other until either side ends.
  static void pump(tcp::socket& from, tcp::socket& to) {
    char data[16384];
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = from.read_some(net::buffer(data), ec);
      // Bytes that were read are forwarded before the error is looked at, so data arriving
      // together with the end of the stream is not lost.
      if (n > 0 && !writeAll(to, data, n)) break;
      if (ec) break;
    }
    boost::system::error_code ignored;
    // Closing just the sending side passes the end of the stream on while the opposite direction
    // can still deliver its remaining bytes.
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }

  static bool splitHostPort(const std::string& authority, std::string& host, std::string& port) {
    auto colon = authority.rfind(':');
    if (colon == std::string::npos) return false;
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    return !host.empty() && !port.empty();
  }

  // Handles one request per client connection, either as a CONNECT tunnel or by forwarding an
  // absolute-form request.
  void serve(tcp::socket client) {
    beast::flat_buffer buffer;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(std::uint64_t(256) << 20);
    boost::system::error_code ec;
    bhttp::read(client, buffer, parser, ec);
    if (ec) return;
    bhttp::request<bhttp::string_body> req = parser.release();
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Recorded before the request is rewritten, so tests see the target and proxy headers as the
      // client sent them.
      records.push_back(recordOf("proxy", req));
    }
    changed.notify_all();

    std::string target(req.target());
    std::string authority;
    if (req.method() == bhttp::verb::connect) {
      authority = target;
    } else {
      auto scheme = target.find("://");
      if (scheme == std::string::npos) return;
      auto slash = target.find('/', scheme + 3);
      authority = target.substr(scheme + 3, slash == std::string::npos ? std::string::npos : slash - scheme - 3);
      req.target(slash == std::string::npos ? "/" : target.substr(slash));
    }
    std::string host, port;
    if (!splitHostPort(authority, host, port)) return;
    net::io_context io;
    tcp::socket upstream(io);
    tcp::resolver resolver(io);
    auto endpoints = resolver.resolve(host, port, ec);
    if (!ec) net::connect(upstream, endpoints, ec);
    // Resolving and connecting share this error, so either failure is answered with 502.
    if (ec) {
      static const char kBadGateway[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      writeAll(client, kBadGateway, sizeof kBadGateway - 1);
      return;
    }
    int upstreamFd = upstream.native_handle();
    // The client socket is tracked by the acceptor's thread, but this one is not. Without tracking
    // it, stop() could wait forever for a thread blocked on a silent upstream server.
    if (!threads.track(upstreamFd)) return;

    if (req.method() == bhttp::verb::connect) {
      static const char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";
      if (writeAll(client, kEstablished, sizeof kEstablished - 1)) {
        // Bytes the client sent after the CONNECT head go first.
        if (buffer.size() > 0) {
          // A flat_buffer keeps its bytes in one contiguous block, so a single write covers them.
          auto data = buffer.data();
          writeAll(upstream, static_cast<const char*>(data.data()), data.size());
        }
        // Each direction needs its own thread because the reads block. The join must come before
        // the return, since the helper thread refers to both local sockets.
        std::thread back([&] { pump(upstream, client); });
        pump(client, upstream);
        back.join();
      }
    } else {
      // Proxy credentials and proxy connection options concern this hop alone and are not passed
      // upstream.
      req.erase(bhttp::field::proxy_authorization);
      req.erase("Proxy-Connection");
      // Asks the upstream server to close after its response; pump() has no other way to know that
      // the response is complete.
      req.set(bhttp::field::connection, "close");
      req.prepare_payload();
      bhttp::write(upstream, req, ec);
      if (!ec) pump(upstream, client);
    }
    threads.untrack(upstreamFd);
  }
};

LoopbackProxy::LoopbackProxy() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  impl_->acceptor = std::make_unique<Acceptor>(impl_->threads, [impl](tcp::socket s) {
    impl->serve(std::move(s));
  });
}

LoopbackProxy::~LoopbackProxy() {
  impl_->acceptor->stop();
  impl_->threads.stop();
}

int LoopbackProxy::port() const { return impl_->acceptor->port(); }

std::vector<RecordedRequest> LoopbackProxy::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->records;
}

bool LoopbackProxy::waitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->records.size() >= n; });
}

// ---------------------------------------------------------------------------
// TestCertificateAuthority

namespace {

// These deleters let unique_ptr free the OpenSSL objects, also when check() throws halfway through
// building a certificate.
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate authority: ") + what);
}

KeyPtr newKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// X509_add_ext stores a copy, so the extension made here must still be freed. Position -1 appends
// it.
void addExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `commonName`, signed by the issuer (itself
// when issuer is null).
CertPtr makeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey, long serial,
                        const std::vector<std::pair<int, std::string>>& extensions) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "certificate");
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Validity starts an hour ago, which tolerates small clock differences, and ends seven days from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  // Must come before the extensions, because the subject key identifier is a hash of this key.
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Extension values such as "hash" and "keyid" are computed from the subject and issuer given
  // here; a self-signed certificate acts as both.
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  for (const auto& e : extensions) addExtension(cert.get(), &ctx, e.first, e.second);
  // Signing comes last because the signature covers all fields set above. X509_sign returns the
  // signature size, or zero on failure.
  check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signing");
  return cert;
}

std::string pemOf(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The memory belongs to the BIO, so it is copied into the string before the BIO is freed.
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pemOf(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // Without a cipher the key is written unencrypted, so a server can load it without a passphrase.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

bool looksLikeIp(const std::string& name) {
  return !name.empty() && name.find_first_not_of("0123456789.:") == std::string::npos;
}

}  // namespace

struct TestCertificateAuthority::Impl {
  TempDir dir;  // removed with its contents with the authority
  std::string caFile;
  std::string caDir;
  KeyPtr key;
  CertPtr cert;
  mutable std::mutex mutex;
  // Starts at 2 because the authority's own certificate has serial 1; each issued certificate
  // takes the next number.
  mutable long serial = 2;
};

TestCertificateAuthority::TestCertificateAuthority(const std::string& commonName) : impl_(std::make_unique<Impl>()) {
  impl_->key = newKey();
  impl_->cert = makeCertificate(impl_->key.get(), commonName, nullptr, nullptr, 1,
                                {{NID_basic_constraints, "critical,CA:TRUE"},
                                 {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                 {NID_subject_key_identifier, "hash"}});
  const std::string pem = pemOf(impl_->cert.get());
  impl_->caFile = impl_->dir.file("ca.pem");
  // The temporary stream is closed at the end of the statement, so the file is complete before its
  // path is given out.
  std::ofstream(impl_->caFile) << pem;
  impl_->caDir = impl_->dir.file("trusted");
  std::filesystem::create_directory(impl_->caDir);
  char hashName[32];
  // OpenSSL finds an authority in a directory by a file named after the subject hash, eight hex
  // digits and then ".0" for the first with that hash.
  std::snprintf(hashName, sizeof hashName, "%08lx.0", X509_NAME_hash_ex(X509_get_subject_name(impl_->cert.get()),
                                                                         nullptr, nullptr, nullptr));
  std::ofstream(impl_->caDir + "/" + hashName) << pem;
}

TestCertificateAuthority::~TestCertificateAuthority() = default;

const std::string& TestCertificateAuthority::caFile() const { return impl_->caFile; }
const std::string& TestCertificateAuthority::caDir() const { return impl_->caDir; }

// Makes a new key and a server certificate signed by the authority, and returns both as PEM.
LoopbackServer::TlsIdentity TestCertificateAuthority::issue(const std::vector<std::string>& names) const {
  std::string altNames;
  for (const auto& n : names) altNames += (altNames.empty() ? "" : ",") + std::string(looksLikeIp(n) ? "IP:" : "DNS:") + n;
  // Concurrent calls must not draw the same serial number.
  std::lock_guard<std::mutex> lock(impl_->mutex);
  KeyPtr key = newKey();
  std::vector<std::pair<int, std::string>> extensions = {{NID_basic_constraints, "CA:FALSE"},
                                                         {NID_key_usage, "critical,digitalSignature"},
                                                         {NID_ext_key_usage, "serverAuth"},
                                                         {NID_authority_key_identifier, "keyid"}};
  // With no names given, the extension is left out and the common name falls back to "server".
  if (!altNames.empty()) extensions.push_back({NID_subject_alt_name, altNames});
  CertPtr cert = makeCertificate(key.get(), names.empty() ? "server" : names.front(), impl_->cert.get(),
                                 impl_->key.get(), impl_->serial++, extensions);
  return {pemOf(cert.get()), pemOf(key.get())};
}

// ---------------------------------------------------------------------------
// LoopbackController

LoopbackController::LoopbackController()
    : controller_(std::make_unique<LoopbackServer>("controller")),
      analytics_(std::make_unique<LoopbackServer>("analytics")),
      proxy_(std::make_unique<LoopbackProxy>()) {}

LoopbackController::~LoopbackController() = default;

// Created on first use, so tests without TLS do not pay for key generation. There is no lock, so
// first calls must not come from several threads at once.
const TestCertificateAuthority& LoopbackController::authority() {
  if (!authority_) authority_ = std::make_unique<TestCertificateAuthority>();
  return *authority_;
}

LoopbackServer& LoopbackController::tlsController() {
  // The certificate covers both the host name and the loopback address, so a client may verify
  // either one.
  if (!tls_) tls_ = std::make_unique<LoopbackServer>("tls", authority().issue({"localhost", "127.0.0.1"}));
  return *tls_;
}

}  // namespace testing
}  // namespace zent
