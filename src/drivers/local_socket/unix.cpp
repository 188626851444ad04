// The Unix-domain side of the local socket: address, directory, bind, and the
// accept, read and write tasks.
#include "drivers/local_socket/lines.hpp"
#include "drivers/local_socket/local_socket.hpp"
#include "drivers/net/accept_backoff.hpp"
#include "log.hpp"
#include "payload_summary.hpp"
#include "runtime/select.hpp"
#include "text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace kestrel::local_socket {

namespace asio = boost::asio;
using stream = asio::local::stream_protocol;
constexpr auto unix_log = log::targets::local_socket_unix;

namespace {

// Counts the path without its closing NUL: 103 bytes take up 104 in the socket address.
constexpr std::size_t kMaxPathBytes = 103;
constexpr std::size_t kLargeLine = 100000;
constexpr std::size_t kReadBuffer = 8192;

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// --- directory ---------------------------------------------------------------

runtime::task<std::optional<std::string>> prepare_socket_dir(std::string dir) {
  // Named, not a temporary inside co_await: g++ 12 destroys those twice.
  auto create = [dir] {
    std::error_code ec;
    // A directory that already exists is no error here, so its kind, owner and mode are checked
    // below. Creation runs through run_blocking because it touches the file system.
    std::filesystem::create_directories(dir.empty() ? std::string(".") : dir, ec);
    return ec ? (ec.value() ? ec.value() : EIO) : 0;
  };
  int create_err = co_await runtime::run_blocking(std::move(create));
  if (create_err)
    co_return fmt::format("Failed to create the socket directory {}: {}", text::quoted(dir), os_error(create_err));

  // lstat does not follow a symbolic link, so a link in the directory's place fails the next check
  // even when it points to a directory.
  struct stat st {};
  if (::lstat(dir.empty() ? "." : dir.c_str(), &st) != 0)
    co_return fmt::format("Failed to read the socket directory {}: {}", text::quoted(dir), os_error(errno));
  if (!S_ISDIR(st.st_mode))
    co_return fmt::format(
        "The socket directory path {} is not a directory. Move it aside, or point TMPDIR (macOS) or "
        "XDG_RUNTIME_DIR (Linux) somewhere else.",
        text::quoted(dir));
  uid_t me = ::getuid();
  // Checked before the mode, because the owner of a directory can change its mode again or replace
  // what it contains.
  if (st.st_uid != me)
    co_return fmt::format(
        "The socket directory {} is owned by uid {}, not this engine's uid {}, so a socket bound inside it could be "
        "replaced by its owner. Point TMPDIR (macOS) or XDG_RUNTIME_DIR (Linux) at a directory this user owns.",
        text::quoted(dir), st.st_uid, me);
  // Only the nine permission bits are compared. A directory just created under umask 022 has 0755
  // and is narrowed to 0700 here; one already at 0700 is left alone.
  if ((st.st_mode & 0777) != 0700) {
    auto restrict = [dir] { return ::chmod(dir.c_str(), 0700) == 0 ? 0 : errno; };
    int chmod_err = co_await runtime::run_blocking(std::move(restrict));
    if (chmod_err)
      co_return fmt::format("Failed to restrict the socket directory {} to its owner: {}", text::quoted(dir),
                            os_error(chmod_err));
  }
  co_return std::nullopt;
}

// --- bind ----------------------------------------------------------------------

// Binds and listens; 0 or the errno of the failure.
int bind_listen(int& fd, const std::string& path) {
  // Close-on-exec keeps the listening socket from leaking into programs this process starts.
  fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // There is no length check here: the path must already have passed the limit in socket_path. The
  // zeroed address supplies the closing NUL.
  std::memcpy(addr.sun_path, path.data(), path.size());
  // The extra 1 counts the NUL, so a 20-byte path gives the offset of sun_path plus 21.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // Saved first, because close() may overwrite errno.
    int err = errno;
    ::close(fd);
    fd = -1;
    return err;
  }
  return 0;
}

using BindResult = std::variant<stream::acceptor, std::string>;

std::string served_text(const std::string& path) {
  return fmt::format(
      "Another engine is already serving the local socket at {}. Set QVL_ENGINE_ID to give this engine its own "
      "identity, or stop the other engine first.",
      text::quoted(path));
}

// Binds at once when the path is free. If the address is in use, a trial connection tells a live
// server from a leftover file: a live one is reported as an error, a leftover is removed and the
// bind is tried a second and last time.
runtime::task<BindResult> bind_local_socket(std::string path) {
  auto ex = co_await asio::this_coro::executor;
  // The acceptor takes over the descriptor and closes it from then on.
  auto accepted = [&](int fd) { return BindResult(std::in_place_index<0>, stream::acceptor(ex, stream(), fd)); };
  auto failed = [](std::string t) { return BindResult(std::in_place_index<1>, std::move(t)); };

  int fd = -1;
  int err = bind_listen(fd, path);
  if (err == 0) co_return accepted(fd);
  if (err != EADDRINUSE) co_return failed(fmt::format("Failed to bind Unix socket: {}", os_error(err)));

  struct stat st {};
  // Only a socket file may be removed further down. If lstat itself fails, for instance because
  // the file has just gone, the connection attempt below settles the matter.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode))
    co_return failed(fmt::format(
        "The local socket path {} is not a socket, so it will not be removed. Move it aside, or set QVL_ENGINE_ID to "
        "give this engine its own path.",
        text::quoted(path)));

  stream::socket probe(ex);
  auto [connect_ec] = co_await probe.async_connect(stream::endpoint(path), asio::as_tuple(asio::use_awaitable));
  // Somebody accepted the connection, so the path is in use and its file must stay.
  if (!connect_ec) {
    boost::system::error_code ignored;
    probe.close(ignored);
    co_return failed(served_text(path));
  }
  // Only a refused connection (a file with no listener) or a missing file counts as unserved. Any
  // other error, such as permission denied, leaves the question open, and removing the file could
  // cut off a running engine.
  if (connect_ec != asio::error::connection_refused && connect_ec != asio::error::not_found &&
      connect_ec.value() != ENOENT)
    co_return failed(fmt::format("Cannot determine whether the local socket at {} is in use: {}", text::quoted(path),
                                 os_error(connect_ec.value())));

  auto remove = [path] { return ::unlink(path.c_str()) == 0 ? 0 : errno; };
  int remove_err = co_await runtime::run_blocking(std::move(remove));
  // A file that is already gone is the state wanted, so ENOENT passes.
  if (remove_err && remove_err != ENOENT)
    co_return failed(
        fmt::format("Failed to remove the unserved local socket at {}: {}", text::quoted(path), os_error(remove_err)));

  err = bind_listen(fd, path);
  if (err == 0) co_return accepted(fd);
  // Another process took the path between the removal and this bind; it is reported as serving and
  // not probed again.
  if (err == EADDRINUSE) co_return failed(served_text(path));
  co_return failed(fmt::format("Failed to bind Unix socket: {}", os_error(err)));
}

// --- clients -------------------------------------------------------------------

// One accepted client: its socket and its two halves, the reader (lines in)
// and the writer (the outbox's batches out), both on the connection's
// strand. The socket closes once both are done with it.
class ClientSession : public std::enable_shared_from_this<ClientSession> {
 public:
  ClientSession(stream::socket s, SharedState state, std::string name, std::string id)
      : socket_(std::move(s)), state_(std::move(state)), name_(std::move(name)), id_(std::move(id)) {}

  // The outbox sends on this descriptor without owning it, so it is of use only while socket_ is
  // open.
  int native_handle() { return socket_.native_handle(); }
  runtime::task<void> write_batches(std::shared_ptr<Outbox> outbox);
  runtime::task<void> read_lines();

 private:
  runtime::task<bool> handle_line(std::string_view raw);

  stream::socket socket_;
  SharedState state_;
  std::string name_;
  std::string id_;
};

std::string new_client_id() {
  // One generator per thread, so ids can be made on several threads without a lock.
  thread_local boost::uuids::random_generator gen;
  return "unix-" + boost::uuids::to_string(gen());
}

// Takes batches from the outbox until it is closed and empty or a write fails. next_batch marks
// the outbox as being written, which keeps the flusher off the socket until batch_written, so the
// two never mix their bytes.
runtime::task<void> ClientSession::write_batches(std::shared_ptr<Outbox> outbox) {
  // Keeps the session, and with it the socket, alive while this task is suspended, even when the
  // reader has finished.
  auto self = shared_from_this();
  std::vector<asio::const_buffer> buffers;
  for (;;) {
    auto batch = co_await outbox->next_batch();
    if (!batch) break;
    buffers.clear();
    // The buffers only point into the lines; batch owns these and lives until the end of the
    // round, past the write.
    for (const auto& line : *batch) buffers.emplace_back(asio::buffer(*line));
    // async_write finishes only when all the bytes are out or an error occurs, so there is no
    // partial batch to keep.
    auto [ec, n] = co_await asio::async_write(socket_, buffers, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      LOG_WARNING(unix_log, "{}: Error sending to client {}: {}", name_, id_, ec.message());
      break;
    }
    // Without this the outbox would stay marked as being written: flush() would do nothing and
    // next_batch() would wait for good.
    outbox->batch_written();
  }
  // From here on push() answers Closed, which makes the next fan-out that selects this client drop
  // it from the table.
  outbox->writer_ended();
  // Dropping the write half: the peer reads end of stream.
  boost::system::error_code ignored;
  // Only the sending side is shut down; the reader goes on until the peer ends its own side or a
  // read fails.
  socket_.shutdown(stream::socket::shutdown_send, ignored);
}

void log_delivery_error(const std::string& name, const std::string& error) {
  LOG_ERROR(unix_log, "{}: Error scheduling message callback: {}", name, error);
}

// Handles one raw line (newline excluded); false on a read error.
runtime::task<bool> ClientSession::handle_line(std::string_view raw) {
  // Only text that is not UTF-8 ends the connection. Blank lines and invalid JSON answer true, so
  // the client can carry on with its next line.
  LineAction action = classify_line(raw, id_);
  if (std::holds_alternative<line::NotUtf8>(action)) {
    LOG_ERROR(unix_log, "{}: Error reading from client {}: {}", name_, id_, "stream did not contain valid UTF-8");
    co_return false;
  }
  if (std::holds_alternative<line::Skip>(action)) co_return true;
  // The size is taken after trimming and must exceed the limit: 100000 bytes pass silently, 100001
  // are reported. The level is tested first so that the summary is not made for nothing.
  if (std::string_view trimmed = text::trim(raw); trimmed.size() > kLargeLine && log::enabled(log::Level::Warning)) {
    LOG_WARNING(unix_log, "{}: Large message from client {} ({} bytes){}", name_, id_, trimmed.size(),
                describe_large_envelope(trimmed));
  }
  if (auto* invalid = std::get_if<line::InvalidJson>(&action)) {
    LOG_ERROR(unix_log, "{}: Invalid JSON from {}: {}", name_, id_, invalid->error);
    co_return true;
  }
  if (auto* frame = std::get_if<line::Frame>(&action)) {
    // Awaited, so the subscription is in place before the reader turns to the client's next line.
    co_await apply_subscription_frame(state_, id_, std::move(frame->frame));
    co_return true;
  }
  std::string out = std::move(std::get<line::Forward>(action).json);

  // Borrowed: the state, which this session holds, keeps the sink.
  const InboundSink* inbound = nullptr;
  {
    auto guard = co_await state_->lock().read();
    inbound = state_->value().inbound.get();
  }
  // With no live sink the message is dropped, but the client stays connected.
  if (!inbound || !inbound->alive()) co_return true;
  std::string source;
  {
    auto guard = co_await state_->lock().read();
    source = state_->value().name;
  }
  // Flushed by the reader once per read, so one read's lines reach the engine together.
  inbound->queue(std::move(out), std::move(source), &log_delivery_error, name_);
  co_return true;
}

// Cuts the byte stream into lines, which may span several reads. If one read brings {"a": and the
// next brings 1} and [2], each with a newline, the first part waits in pending, is completed by
// 1}, and [2] is then handled straight from the buffer.
runtime::task<void> ClientSession::read_lines() {
  auto self = shared_from_this();
  std::string pending;  // bytes of the line being read
  std::array<char, kReadBuffer> buf;
  bool ok = true;
  InboundHandle inbound;  // set once at creation: taken here for the flushes
  {
    auto guard = co_await state_->lock().read();
    inbound = state_->value().inbound;
  }
  for (;;) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec != asio::error::eof) {
        LOG_ERROR(unix_log, "{}: Error reading from client {}: {}", name_, id_, ec.message());
        break;
      }
      // A last line without a newline still counts when the peer ends its stream; after any other
      // read error the unfinished bytes are discarded.
      if (!pending.empty()) co_await handle_line(pending);
      if (inbound) co_await inbound->flush();
      break;
    }
    std::string_view chunk(buf.data(), n);
    // ok turns false at a line that is not UTF-8, and the rest of the chunk is then left unread.
    while (ok && !chunk.empty()) {
      const void* nl = std::memchr(chunk.data(), '\n', chunk.size());
      if (!nl) {
        // No newline left: the remainder is the start of a line that a later read completes.
        pending.append(chunk);
        break;
      }
      std::size_t len = static_cast<const char*>(nl) - chunk.data();
      if (pending.empty()) {
        // The whole line lies in buf, so it is passed without a copy; buf is not read into again
        // until handle_line is done.
        ok = co_await handle_line(chunk.substr(0, len));
      } else {
        pending.append(chunk.substr(0, len));
        ok = co_await handle_line(pending);
        pending.clear();
      }
      // Drops the newline as well: from "ab", newline, "cd", len is 2, three bytes go and "cd"
      // remains.
      chunk.remove_prefix(len + 1);
    }
    // Comes before the check of ok, so that good lines ahead of a bad one in the same read still
    // reach the engine.
    if (inbound) co_await inbound->flush();
    if (!ok) break;
  }
  {
    auto guard = co_await state_->lock().write();
    // Destroys the client's OutboxSender, which closes the outbox and lets the writer finish. The
    // entry may already be gone after a stop or a failed push, and the erase then does nothing.
    state_->value().clients.erase(id_);
  }
  LOG_DEBUG(unix_log, "{}: Client disconnected: {}", name_, id_);
}

// --- serving -------------------------------------------------------------------

runtime::task<void> accept_loop(stream::acceptor listener, runtime::SignalReceiver shutdown, std::string name,
                                std::string path, SharedState state, Run run) {
  net::AcceptBackoff backoff(unix_log, name);
  // Records the error on the run and hands back the pause chosen by the backoff. It refers to
  // locals of this coroutine, which outlive each accept_next call.
  auto on_error = [&backoff, &run](const boost::system::error_code& ec) -> runtime::task<std::chrono::milliseconds> {
    auto pause = backoff.failed(ec, ec.message());
    co_await run.set_error("Accept error: " + ec.message());
    co_return pause;
  };
  for (;;) {
    auto socket = co_await net::accept_next(listener, shutdown, backoff, on_error);
    // No socket means shutdown, not a failed accept.
    if (!socket) break;
    std::string client_id = new_client_id();
    // Read before the socket is moved into the session; both of the client's tasks run on this
    // executor.
    auto strand = socket->get_executor();
    auto session = std::make_shared<ClientSession>(std::move(*socket), state, name, client_id);
    auto outbox = std::make_shared<Outbox>(session->native_handle());
    {
      auto guard = co_await state->lock().write();
      // Entered before either task starts. Otherwise a quick client's first subscribe would find
      // no entry, and a reader that ended early would erase nothing and leave a dead entry behind.
      state->value().clients.emplace(client_id, ClientConnection{OutboxSender(outbox), {}});
    }
    // Each task holds the session from its spawn: a member coroutine starts
    // later, when this loop may have let its own reference go.
    asio::co_spawn(
        strand, [session, outbox = std::move(outbox)]() mutable { return session->write_batches(std::move(outbox)); },
        asio::detached);
    LOG_DEBUG(unix_log, "{}: Client connected: {}", name, client_id);
    asio::co_spawn(
        strand, [session] { return session->read_lines(); }, asio::detached);
  }
  LOG_DEBUG(unix_log, "{}: Shutdown signal received", name);
  {
    auto guard = co_await state->lock().write();
    // Closes all outboxes: each writer sends what it still has and then shuts down its sending
    // side, while the readers wait for their peers.
    state->value().clients.clear();
  }
  run.ended();
  auto remove = [path] { ::unlink(path.c_str()); };
  // The file is removed before released(), so a later run of the same path does not lose the file
  // it has just bound. A failed unlink is ignored.
  co_await runtime::run_blocking(std::move(remove));
  LOG_DEBUG(unix_log, "{}: Unix socket stopped", name);
  boost::system::error_code ignored;
  listener.close(ignored);
  run.released();
}

// Why the engine id cannot stand as a file name in the socket directory, if
// it cannot: a NUL would cut the bound address short, and "/" or a dot name
// would put the socket outside the directory that was checked.
std::optional<std::string_view> unfit_engine_id(std::string_view engine_id) {
  if (engine_id.find('\0') != std::string_view::npos) return "holds a NUL byte";
  if (engine_id.find('/') != std::string_view::npos) return "holds \"/\"";
  if (engine_id == "." || engine_id == "..") return "is \".\" or \"..\"";
  return std::nullopt;
}

}  // namespace

// Builds the path from the temporary directory, a per-user directory and the engine id: with
// TMPDIR /var/tmp, uid 501 and id e1 it is /var/tmp/qvl-501/e1.sock.
std::variant<std::filesystem::path, std::string> socket_path(const std::string& engine_id) {
  if (auto why = unfit_engine_id(engine_id))
    return fmt::format("Failed to bind Unix socket: the engine id {} {}, so it cannot name a socket file",
                       text::quoted(engine_id), *why);
  const char* tmpdir = std::getenv("TMPDIR");
  // Only an unset TMPDIR falls back to /tmp. An empty one stays empty and gives a relative path
  // such as qvl-501/e1.sock.
  std::string path = tmpdir ? tmpdir : "/tmp";
  auto join = [&path](const std::string& component) {
    // Adds a slash only where one is lacking, so /tmp and /tmp/ lead to the same path.
    if (!path.empty() && path.back() != '/') path += '/';
    path += component;
  };
  join("qvl-" + std::to_string(::getuid()));
  join(engine_id + ".sock");
  // Measured in bytes, not characters: 103 still fits, 104 is refused.
  if (path.size() > kMaxPathBytes)
    return fmt::format(
        "The local socket path {} is {} bytes, past the {}-byte limit this platform can address. Point TMPDIR (macOS) "
        "or XDG_RUNTIME_DIR (Linux) at a shorter directory.",
        text::quoted(path), path.size(), kMaxPathBytes);
  return std::filesystem::path(path);
}

// Returns once the socket is listening or has failed; accepting goes on in a spawned task. An
// empty answer means no error, a string is the error text.
runtime::task<StartAnswer> start_server(std::string engine_id, std::string name, SharedState state, Run run) {
  auto computed = socket_path(engine_id);
  if (auto* err = std::get_if<std::string>(&computed)) co_return *err;
  std::string path = std::get<std::filesystem::path>(computed).native();
  auto slash = path.rfind('/');
  // For /tmp/qvl-501/e1.sock this is /tmp/qvl-501. A slash at the very start is kept as "/", and a
  // path without one gives an empty text, which prepare_socket_dir reads as the current directory.
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);

  if (auto err = co_await prepare_socket_dir(dir)) co_return err;
  // An earlier run of this path removes its socket file before letting go.
  auto turn = co_await run.take_turn(path);
  BindResult bound = co_await bind_local_socket(path);
  if (auto* err = std::get_if<std::string>(&bound)) co_return *err;
  stream::acceptor listener = std::move(std::get<stream::acceptor>(bound));
  // The bind gives the file a mode that depends on the umask; this narrows it to the owner. Until
  // then the directory, already set to 0700, is what limits access.
  if (::chmod(path.c_str(), 0600) != 0) co_return fmt::format("Failed to set socket permissions: {}", os_error(errno));

  auto shutdown = run.arm(path);
  // The turn has been held over the probe, the removal and the bind, so that two runs of one path
  // do not take each other's file for a leftover.
  turn.release();
  if (!shutdown) {
    // Stopped (or started again) while binding: nothing serves.
    auto remove = [path] { ::unlink(path.c_str()); };
    // The file was bound by this very run, and no accept loop will be there to remove it.
    co_await runtime::run_blocking(std::move(remove));
    co_return std::nullopt;
  }
  LOG_DEBUG(unix_log, "{}: Unix socket listening at {}", name, text::quoted(path));
  // The loop takes over the listener and the run, and from here it is the one to remove the file
  // and release the run.
  runtime::spawn(accept_loop(std::move(listener), std::move(*shutdown), name, path, std::move(state), std::move(run)));
  co_return std::nullopt;
}

}  // namespace kestrel::local_socket
