// Named pipes over Unix sockets. A pipe is a folder M/machine/pipes/<key> (key: SHA-256 of
// the upper-cased name) holding pipe.json (type, instance limit, default time-out,
// descriptor) and, per server instance slot N:
//   N.live  locked (OFD write lock) by the instance's server for as long as it exists, so
//           that a crashed server's instance disappears with it;
//   N.sock  the instance's listening socket (sequenced packets for message pipes);
//   N.free  present while the instance waits for a client; the client that connects
//           removes it, DisconnectNamedPipe puts it back;
//   N.gen   the instance's connection generation, changed by DisconnectNamedPipe so that
//           the old client learns it was disconnected (233) rather than left (109).
// Creation and client opens of all pipes of a machine run under one lock (pipes/.guard).
#include <windows.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "internal/clock.h"
#include "internal/handles.h"
#include "internal/holds.h"
#include "internal/jobs.h"
#include "internal/machine.h"
#include "internal/object_security.h"
#include "internal/overlapped.h"
#include "internal/pipes.h"
#include "internal/tokens.h"
#include "internal/unicode.h"

namespace standin {
namespace {

// Slots are numbered 0 to kMaxSlots - 1. liveSlots() scans just this range, so an instance placed
// in a higher slot would never be found by a client.
constexpr int kMaxSlots = PIPE_UNLIMITED_INSTANCES;
// The two data bits decide whether a client end may read or write. The kFileGeneric masks contain
// them: 0x00120089 has 0x0001 set and 0x00120116 has 0x0002 set.
constexpr ACCESS_MASK kFileReadData = 0x0001;
constexpr ACCESS_MASK kFileWriteData = 0x0002;
constexpr ACCESS_MASK kFileGenericRead = 0x00120089;
constexpr ACCESS_MASK kFileGenericWrite = 0x00120116;
constexpr ACCESS_MASK kFileGenericExecute = 0x001200A0;
constexpr ACCESS_MASK kFileAllAccess = 0x001F01FF;

// Sole owner of a file descriptor, with -1 standing for none. Moving leaves the source at -1, so a
// descriptor is closed once, by its last owner.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    // The exchange empties the source before reset() runs, so moving an object onto itself closes
    // nothing and keeps the descriptor.
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Serialises pipe creation, client opens and disconnects across the machine.
class Guard {
 public:
  // Each Guard opens the file anew, and flock belongs to that open file, so threads of one process
  // exclude each other as well as other processes. For the same reason a thread that already holds
  // a Guard must not create a second one: it would wait for itself. Closing the descriptor
  // releases the lock.
  Guard() : fd_(::open((machineState("pipes") / ".guard").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_.valid()) ::flock(fd_.get(), LOCK_EX);
  }

 private:
  Descriptor fd_;
};

// Names that differ only in case fold to the same upper-case text and so share one folder. Hashing
// also keeps characters that a file name cannot hold, such as a slash, out of the path.
std::string pipeKey(const std::wstring& name) {
  std::wstring upper;
  for (wchar_t c : name) upper += upcase(c);
  const std::string bytes = toUtf8(upper);
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  // Only the first 16 of the 32 digest bytes are used, which gives a key of 32 hex digits.
  // Changing this count would make processes built before and after the change look in different
  // folders.
  for (int i = 0; i < 16; ++i) {
    key += kHex[digest[i] >> 4];
    key += kHex[digest[i] & 15];
  }
  return key;
}

std::string slotFile(int slot, const char* suffix) { return std::to_string(slot) + suffix; }

// Sockets are named through the folder's descriptor, so the socket path stays short
// whatever the machine's location.
sockaddr_un socketAddress(int dir, int slot) {
  // Folder descriptor 7 and slot 2 give "/proc/self/fd/7/2.sock". The number means something in
  // this process only, and the descriptor must still be open when the address is passed to bind or
  // connect.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%d.sock", dir, slot);
  return address;
}

// Tests for a running server by asking whether a write lock on N.live would conflict. The probe
// opens the file itself, and OFD locks belong to an open file, so an instance held by this very
// process is seen too. A missing file means the slot is not live.
bool slotLive(int dir, int slot) {
  Descriptor fd(::openat(dir, slotFile(slot, ".live").c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) return false;
  // F_OFD_GETLK requires l_pid to be 0, which the empty braces provide. Zero start and length
  // cover the whole file.
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // The call overwrites l_type with F_UNLCK when nothing conflicts; any other value describes the
  // lock that stands in the way.
  return ::fcntl(fd.get(), F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

bool fileExists(int dir, const std::string& name) {
  struct stat info{};
  return ::fstatat(dir, name.c_str(), &info, 0) == 0;
}

// The content goes to a ".new" file that is then renamed over the target, so a reader sees the old
// text or the new one, not an emptied file. This matters for N.gen, which clients read without
// holding the guard.
void writeFile(int dir, const std::string& name, const std::string& content) {
  const std::string temporary = name + ".new";
  Descriptor fd(::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return;
  (void)!::write(fd.get(), content.data(), content.size());
  ::renameat(dir, temporary.c_str(), dir, name.c_str());
}

// Returns an empty string when the file cannot be opened, and what was read so far when a read
// fails. Callers cannot tell a missing file from an empty one.
std::string readFile(int dir, const std::string& name) {
  Descriptor fd(::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {};
  std::string content;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

// A random 64-bit number in decimal. Servers in different processes need no shared counter this
// way; the mutex is there because threads of this process share the one generator.
std::string newGeneration() {
  static std::mutex lock;
  static std::mt19937_64 random{std::random_device{}()};
  std::lock_guard guard(lock);
  return std::to_string(random());
}

struct PipeInfo {
  bool message = false;
  DWORD maxInstances = 1;
  DWORD defaultTimeout = 0;
  std::string descriptor;  // hex of the self-relative descriptor; empty: the default one
};

// Gives no value when pipe.json is missing, is not a JSON object, or lacks a field or has one of
// the wrong type. Callers treat all of these alike, as a pipe without a record.
std::optional<PipeInfo> readInfo(int dir) {
  // The last argument turns parse exceptions off, so empty or broken text comes back as a
  // discarded value that the next line catches.
  auto parsed = nlohmann::json::parse(readFile(dir, "pipe.json"), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  try {
    PipeInfo info;
    info.message = parsed.at("message").get<bool>();
    info.maxInstances = parsed.at("maxInstances").get<DWORD>();
    info.defaultTimeout = parsed.at("defaultTimeout").get<DWORD>();
    info.descriptor = parsed.at("descriptor").get<std::string>();
    return info;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// The name is recorded in readable form, as the folder's key cannot be turned back into it.
// readInfo() does not look at it.
void writeInfo(int dir, const std::wstring& name, const PipeInfo& info) {
  nlohmann::json record{{"name", toUtf8(name)},
                        {"message", info.message},
                        {"maxInstances", info.maxInstances},
                        {"defaultTimeout", info.defaultTimeout},
                        {"descriptor", info.descriptor}};
  writeFile(dir, "pipe.json", record.dump());
}

// Replaces the generic bits with the file rights they stand for and keeps the specific ones.
// GENERIC_READ | GENERIC_WRITE becomes 0x00120089 | 0x00120116 = 0x0012019F. MAXIMUM_ALLOWED is
// treated as a request for full access.
ACCESS_MASK mapPipeAccess(ACCESS_MASK desired) {
  ACCESS_MASK mapped = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
  if (desired & GENERIC_READ) mapped |= kFileGenericRead;
  if (desired & GENERIC_WRITE) mapped |= kFileGenericWrite;
  if (desired & GENERIC_EXECUTE) mapped |= kFileGenericExecute;
  if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED)) mapped |= kFileAllAccess;
  return mapped;
}

constexpr GenericMapping kPipeMapping{kFileGenericRead, kFileGenericWrite, kFileGenericExecute, kFileAllAccess};
// What a pipe created without a DACL grants: full control to LocalSystem, Administrators
// and its creator, reading to everyone and anonymous clients.
constexpr const wchar_t* kPipeDefaultDacl = L"D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OWNER)(A;;FR;;;WD)(A;;FR;;;AN)";

std::string toHex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Reverses toHex() and expects its lower-case digits: "4f" gives (4 << 4) | 15 = 0x4F. A single
// digit left over at the end is ignored.
std::string fromHex(const std::string& text) {
  std::string out;
  auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out += static_cast<char>((value(text[i]) << 4) | value(text[i + 1]));
  return out;
}

// The access check of a pipe open against the pipe's descriptor.
DWORD checkPipeAccess(const PipeInfo& info, ACCESS_MASK desired, ACCESS_MASK& granted) {
  // A record without a descriptor grants whatever was asked for, with the generic bits mapped so
  // that the caller can test the read and write data bits.
  if (info.descriptor.empty()) {
    granted = mapPipeAccess(desired);
    return ERROR_SUCCESS;
  }
  return accessCheckDescriptor(fromHex(info.descriptor), desired, kPipeMapping, granted);
}

// The kernel records these credentials when the connection is made: the accepting side sees the
// process that called connect, the connecting side the one that called listen. The number
// therefore does not follow a socket handed to another process. 0 means it could not be read.
DWORD socketPeer(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return 0;
  return static_cast<DWORD>(credentials.pid);
}

// One connected pair of ends, seen from this process.
struct Connection {
  Connection(int descriptor, bool messageType, std::function<DWORD(bool writing)> closed)
      : fd(descriptor), message(messageType), peer(socketPeer(descriptor)), closedError(std::move(closed)) {}
  // Pending operations keep a shared pointer to the Connection, so the descriptor can outlive the
  // pipe end. The ends therefore call shutdown explicitly instead of relying on the close.
  Descriptor fd;
  bool message;
  DWORD peer;
  // The code of an operation that finds the other end gone.
  std::function<DWORD(bool writing)> closedError;
  // Guards the remainder and makes each peek and the receive that follows it one step, so two
  // readers cannot mix up their messages.
  std::mutex readLock;
  std::string remainder;  // the unread rest of a message read in part
};

// One read attempt without blocking. ERROR_IO_PENDING: nothing to read yet.
DWORD tryRead(Connection& c, bool messageRead, char* buffer, DWORD size, DWORD& done) {
  std::lock_guard guard(c.readLock);
  done = 0;
  // Hands out what fits and keeps the rest for the next read. A 10-byte message read with a 4-byte
  // buffer gives 4 bytes and ERROR_MORE_DATA, then 6 bytes and ERROR_SUCCESS if the next buffer
  // holds them. In byte read mode the rest is kept just the same, but the first call reports
  // success.
  auto deliver = [&](std::string& message) -> DWORD {
    done = static_cast<DWORD>(std::min<std::size_t>(size, message.size()));
    if (done > 0) std::memcpy(buffer, message.data(), done);
    c.remainder = message.substr(done);
    return !c.remainder.empty() && messageRead ? ERROR_MORE_DATA : ERROR_SUCCESS;
  };
  // The kept rest comes before anything in the socket. This preserves the order of the data and
  // lets the reader finish a message even after the other end has gone.
  if (!c.remainder.empty()) {
    std::string rest = std::move(c.remainder);
    return deliver(rest);
  }
  if (c.message) {
    // With MSG_PEEK and MSG_TRUNC the call returns the packet's full length without taking it, so
    // the buffer can be made large enough. A packet received into a shorter buffer would lose its
    // tail.
    ssize_t length = ::recv(c.fd.get(), nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (length < 0) return errno == EAGAIN || errno == EINTR ? ERROR_IO_PENDING : c.closedError(false);
    // tryWrite() sends no empty packets, so a length of 0 can only mean that the connection has
    // ended.
    if (length == 0) return c.closedError(false);
    std::string message(static_cast<std::size_t>(length), '\0');
    ssize_t got = ::recv(c.fd.get(), message.data(), message.size(), MSG_DONTWAIT);
    if (got < 0) return errno == EAGAIN || errno == EINTR ? ERROR_IO_PENDING : c.closedError(false);
    message.resize(static_cast<std::size_t>(got));
    return deliver(message);
  }
  // A receive of 0 bytes returns 0, which the code below would take for the end of the connection.
  // A message pipe does not stop here: its empty read waits for a message and leaves it whole in
  // the remainder.
  if (size == 0) return ERROR_SUCCESS;
  ssize_t got = ::recv(c.fd.get(), buffer, size, MSG_DONTWAIT);
  if (got < 0) return errno == EAGAIN || errno == EINTR ? ERROR_IO_PENDING : c.closedError(false);
  if (got == 0) return c.closedError(false);
  done = static_cast<DWORD>(got);
  return ERROR_SUCCESS;
}

// One write attempt without blocking; `done` counts what is already written.
DWORD tryWrite(Connection& c, const char* buffer, DWORD size, DWORD& done) {
  if (size == 0) return ERROR_SUCCESS;  // an empty message is not sent (see LIMITS.md)
  // Starts at `done`, so a repeated call goes on where the last one stopped. If 60 of 100 bytes
  // fit, the call returns ERROR_IO_PENDING with done = 60, and blockUntil() repeats it for the
  // other 40.
  while (done < size) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error code. Without it SIGPIPE
    // would by default end the process.
    ssize_t sent = ::send(c.fd.get(), buffer + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return ERROR_IO_PENDING;
      return c.closedError(true);
    }
    done += static_cast<DWORD>(sent);
    // A sequenced packet is sent whole or not at all, so one successful send completes the
    // message.
    if (c.message) break;
  }
  return ERROR_SUCCESS;
}

// Repeats the attempt until it gives something other than ERROR_IO_PENDING. The poll is only a
// hint for when to try again: a signal, or another thread that took the data first, leads to one
// more round. There is no time limit.
DWORD blockUntil(int fd, short events, const std::function<DWORD(DWORD&)>& attempt, DWORD& done) {
  for (;;) {
    DWORD error = attempt(done);
    if (error != ERROR_IO_PENDING) return error;
    pollfd watched{fd, events, 0};
    ::poll(&watched, 1, -1);
  }
}

Descriptor openPipeFolder(const std::wstring& name, bool create);

// What both ends share: the handle's mode, its I/O and the pipe's descriptor, which
// GetSecurityInfo and SetSecurityInfo reach through either end.
class PipeEnd : public Object, public Securable {
 public:
  std::wstring pipeName;

  bool securityTypeIs(SE_OBJECT_TYPE type) const override { return type == SE_KERNEL_OBJECT || type == SE_FILE_OBJECT; }
  GENERIC_MAPPING securityMapping() const override {
    return GENERIC_MAPPING{kPipeMapping.read, kPipeMapping.write, kPipeMapping.execute, kPipeMapping.all};
  }
  DWORD readSecurity(sec::Descriptor& out) override {
    Guard guard;
    Descriptor dir = openPipeFolder(pipeName, false);
    auto info = dir.valid() ? readInfo(dir.get()) : std::nullopt;
    if (!info) return ERROR_INVALID_HANDLE;
    std::string bytes = fromHex(info->descriptor);
    auto parsed = sec::readDescriptor(bytes.data(), bytes.size());
    if (!parsed) return ERROR_INVALID_SECURITY_DESCR;
    out = std::move(*parsed);
    return ERROR_SUCCESS;
  }
  DWORD writeSecurity(const sec::Descriptor& descriptor) override {
    // The guard spans reading, changing and writing back the record, so two changes cannot
    // overwrite each other. Only the descriptor is replaced. Ends already open keep the read and
    // write rights they were created with; the new descriptor counts for later opens.
    Guard guard;
    Descriptor dir = openPipeFolder(pipeName, false);
    auto info = dir.valid() ? readInfo(dir.get()) : std::nullopt;
    if (!info) return ERROR_INVALID_HANDLE;
    info->descriptor = toHex(sec::descriptorBytes(descriptor));
    writeInfo(dir.get(), pipeName, *info);
    return ERROR_SUCCESS;
  }

  PipeEnd(bool overlapped, bool messageType, bool canRead, bool canWrite)
      : overlapped_(overlapped), messageType_(messageType), canRead_(canRead), canWrite_(canWrite) {}
  ObjectKind kind() const override { return ObjectKind::Pipe; }
  virtual bool server() const = 0;
  // The live connection, or null with the code of an end that has none.
  virtual std::shared_ptr<Connection> connection(DWORD& error) = 0;

  bool messageType() const { return messageType_; }
  bool messageRead() const { return messageRead_; }
  // Does no check itself. CreateNamedPipeW and SetNamedPipeHandleState refuse message reads on a
  // byte pipe before they call it.
  void setMessageRead(bool message) { messageRead_ = message; }

  DWORD read(void* buffer, DWORD size, DWORD& done, OVERLAPPED* overlapped) override {
    done = 0;
    if (!canRead_) return ERROR_ACCESS_DENIED;
    DWORD error = ERROR_SUCCESS;
    auto c = connection(error);
    if (!c) return error;
    auto* bytes = static_cast<char*>(buffer);
    // The mode is copied, so a read that is already waiting keeps the mode it started with when
    // SetNamedPipeHandleState changes the handle.
    const bool message = messageRead_;
    // The attempt holds the connection by shared pointer, so its socket stays open while the read
    // is pending even if the server drops the connection. The buffer is the caller's and must
    // remain valid until the operation completes.
    auto attempt = [c, bytes, size, message](DWORD& got) { return tryRead(*c, message, bytes, size, got); };
    return run(c, overlapped, POLLIN, attempt, done);
  }

  DWORD write(const void* buffer, DWORD size, DWORD& done, OVERLAPPED* overlapped) override {
    done = 0;
    if (!canWrite_) return ERROR_ACCESS_DENIED;
    DWORD error = ERROR_SUCCESS;
    auto c = connection(error);
    if (!c) return error;
    const auto* bytes = static_cast<const char*>(buffer);
    auto attempt = [c, bytes, size](DWORD& sent) { return tryWrite(*c, bytes, size, sent); };
    return run(c, overlapped, POLLOUT, attempt, done);
  }

 protected:
  // The common path of reads and writes: try once, and only if that would block either hand the
  // attempt over as pending or wait here. An operation that can finish at once does so, on
  // overlapped handles too.
  DWORD run(const std::shared_ptr<Connection>& c, OVERLAPPED* overlapped, short events,
            const std::function<DWORD(DWORD&)>& attempt, DWORD& done) {
    beginOverlapped(overlapped);
    DWORD error = attempt(done);
    if (error == ERROR_IO_PENDING) {
      // Going pending takes both a handle opened for overlapped use and an OVERLAPPED from the
      // caller. With just one of them the call blocks, then records its result through
      // completeOverlapped().
      if (overlapped_ && overlapped != nullptr) {
        startPending(this, overlapped, c->fd.get(), events, attempt);
        done = 0;
        return ERROR_IO_PENDING;
      }
      error = blockUntil(c->fd.get(), events, attempt, done);
    }
    completeOverlapped(overlapped, error, done);
    return error;
  }

  bool overlapped_;
  bool messageType_;
  bool messageRead_ = false;
  bool canRead_;
  bool canWrite_;
};

// A server instance: its slot and listening socket, and the client connection once there is one.
struct Instance {
  // Guards the connection and the closed flag. accept() and close() take it themselves, and it is
  // not recursive, so neither may be called with it held.
  std::mutex lock;
  Descriptor dir;
  int slot = -1;
  // Holds the OFD lock on N.live. Closing this descriptor is what makes the slot free for others.
  Descriptor live;
  Descriptor listener;
  bool message = false;
  std::shared_ptr<Connection> connection;
  bool closed = false;

  std::shared_ptr<Connection> adopt(int fd) {
    // The server's own side needs no generation check: a vanished client gives ERROR_NO_DATA to a
    // write and ERROR_BROKEN_PIPE to a read.
    connection = std::make_shared<Connection>(fd, message, [](bool writing) {
      return writing ? static_cast<DWORD>(ERROR_NO_DATA) : static_cast<DWORD>(ERROR_BROKEN_PIPE);
    });
    return connection;
  }

  // Takes a queued client, if any; ERROR_IO_PENDING when none is queued.
  DWORD accept() {
    std::lock_guard guard(lock);
    if (closed) return ERROR_OPERATION_ABORTED;
    // An instance serves one client at a time, so while it has a connection nothing more is taken
    // from the queue, even if that client has left. DisconnectNamedPipe clears the connection.
    if (connection) return ERROR_SUCCESS;
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return errno == EAGAIN || errno == EINTR ? ERROR_IO_PENDING : ERROR_GEN_FAILURE;
    adopt(fd);
    return ERROR_SUCCESS;
  }

  // Removes the instance from the machine's view; called under the guard.
  void close() {
    std::lock_guard guard(lock);
    if (closed) return;
    closed = true;
    ::unlinkat(dir.get(), slotFile(slot, ".free").c_str(), 0);
    ::unlinkat(dir.get(), slotFile(slot, ".sock").c_str(), 0);
    // Pending operations may still share the connection, so the shutdown is what ends it for the
    // client now. N.gen is not touched, which tells the client that the server left and did not
    // disconnect it.
    if (connection) ::shutdown(connection->fd.get(), SHUT_RDWR);
    connection.reset();
    listener.reset();
    // Released last: once the lock is gone the slot counts as free, and by then its marker and
    // socket file have been removed.
    live.reset();
  }
};

// What a read would see next, without taking it; called under the read lock.
DWORD peekNext(Connection& c, std::string& next) {
  next.clear();
  if (!c.remainder.empty()) {
    next = c.remainder;
    return ERROR_SUCCESS;
  }
  ssize_t length = 0;
  if (c.message) {
    length = ::recv(c.fd.get(), nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  } else {
    int queued = 0;
    // FIONREAD reports how many bytes a stream has queued, but 0 may mean either an idle or an
    // ended connection. The one-byte peek below tells them apart: EAGAIN for idle, 0 for ended.
    if (::ioctl(c.fd.get(), FIONREAD, &queued) == 0 && queued > 0) {
      length = queued;
    } else {
      char probe;
      length = ::recv(c.fd.get(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    }
  }
  if (length < 0 && (errno == EAGAIN || errno == EINTR)) return ERROR_SUCCESS;
  if (length <= 0) return c.closedError(false);
  next.resize(static_cast<std::size_t>(length));
  ssize_t got = ::recv(c.fd.get(), next.data(), next.size(), MSG_PEEK | MSG_DONTWAIT);
  next.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return ERROR_SUCCESS;
}

// Unread data, in the remainder or in the socket, counts as still connected, so the server gets to
// read what a client wrote before it left.
bool peerGone(Connection& c) {
  std::lock_guard guard(c.readLock);
  if (!c.remainder.empty()) return false;
  char probe;
  ssize_t n = ::recv(c.fd.get(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
}

class ServerEnd final : public PipeEnd {
 public:
  ServerEnd(std::shared_ptr<Instance> instance, bool overlapped, bool message, bool canRead, bool canWrite)
      : PipeEnd(overlapped, message, canRead, canWrite), instance_(std::move(instance)) {
    messageRead_ = false;
  }
  ~ServerEnd() override {
    // Pending operations are ended first, while the instance still has its sockets. The guard
    // follows because close() changes what clients and other servers see of the pipe.
    cancelAndDrain(this);
    Guard guard;
    instance_->close();
  }
  bool server() const override { return true; }
  // A client that opened the instance is connected, also before ConnectNamedPipe.
  std::shared_ptr<Connection> connection(DWORD& error) override {
    // Must come before the lock below, since accept() takes the same mutex. Its result can be
    // ignored: the check of the connection covers a failure as well as an empty queue.
    instance_->accept();
    std::lock_guard guard(instance_->lock);
    if (!instance_->connection) error = ERROR_PIPE_LISTENING;
    return instance_->connection;
  }

  // Success is returned only when a client arrives during the call. A client already there gives
  // ERROR_PIPE_CONNECTED, or ERROR_NO_DATA if it has left with nothing unread; after that the
  // server has to disconnect before it can take another.
  DWORD connect(OVERLAPPED* overlapped) {
    {
      std::lock_guard guard(instance_->lock);
      if (instance_->connection) return peerGone(*instance_->connection) ? ERROR_NO_DATA : ERROR_PIPE_CONNECTED;
    }
    DWORD error = instance_->accept();
    if (error == ERROR_SUCCESS) {
      // The client was there before the call.
      DWORD ignored = 0;
      auto c = connection(ignored);
      return c && peerGone(*c) ? ERROR_NO_DATA : ERROR_PIPE_CONNECTED;
    }
    if (error != ERROR_IO_PENDING) return error;
    // The attempt shares ownership of the instance, so it can still run safely as a pending
    // operation without referring to this object.
    auto instance = instance_;
    auto attempt = [instance](DWORD& bytes) {
      bytes = 0;
      return instance->accept();
    };
    beginOverlapped(overlapped);
    if (overlapped_ && overlapped != nullptr) {
      startPending(this, overlapped, instance_->listener.get(), POLLIN, attempt);
      return ERROR_IO_PENDING;
    }
    DWORD bytes = 0;
    error = blockUntil(instance_->listener.get(), POLLIN, attempt, bytes);
    completeOverlapped(overlapped, error, 0);
    return error;
  }

  DWORD disconnect() {
    // Ends the operations pending on this end before the locks are taken, because a waiting
    // connect needs the instance's lock for each attempt.
    cancelAndDrain(this);
    Guard guard;
    std::lock_guard lock(instance_->lock);
    if (instance_->closed) return ERROR_INVALID_HANDLE;
    const int dir = instance_->dir.get();
    const int slot = instance_->slot;
    // The new generation first: a client that sees its connection end then reads it.
    writeFile(dir, slotFile(slot, ".gen"), newGeneration());
    if (instance_->connection) ::shutdown(instance_->connection->fd.get(), SHUT_RDWR);
    instance_->connection.reset();
    // Clients that connected but were not yet accepted are dropped too. They read N.gen under the
    // guard when they opened, so they hold the old generation and learn that they were
    // disconnected. No new client can queue up during the loop, as the guard is held.
    for (;;) {
      int queued = ::accept4(instance_->listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (queued < 0) break;
      ::close(queued);
    }
    // An empty file is enough, since only its presence is tested. The listener stays open
    // throughout, so a client can connect from here on, before the server calls ConnectNamedPipe
    // again.
    Descriptor free(::openat(dir, slotFile(slot, ".free").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    return ERROR_SUCCESS;
  }

 private:
  std::shared_ptr<Instance> instance_;
};

class ClientEnd final : public PipeEnd {
 public:
  ClientEnd(std::shared_ptr<Connection> connection, bool overlapped, bool message, bool canRead, bool canWrite)
      : PipeEnd(overlapped, message, canRead, canWrite), connection_(std::move(connection)) {}
  ~ClientEnd() override {
    cancelAndDrain(this);
    ::shutdown(connection_->fd.get(), SHUT_RDWR);
  }
  bool server() const override { return false; }
  std::shared_ptr<Connection> connection(DWORD&) override { return connection_; }

 private:
  std::shared_ptr<Connection> connection_;
};

// Gives null and sets ERROR_INVALID_HANDLE for a handle to any other kind of object as well as for
// an unknown one.
std::shared_ptr<PipeEnd> lookupPipe(HANDLE handle) {
  auto end = std::dynamic_pointer_cast<PipeEnd>(lookupHandle(handle));
  if (!end) SetLastError(ERROR_INVALID_HANDLE);
  return end;
}

Descriptor openPipeFolder(const std::wstring& name, bool create) {
  auto path = machineState("pipes") / pipeKey(name);
  // The result is not checked because the folder usually exists from an earlier instance. A real
  // failure shows in the open that follows, which returns an invalid descriptor.
  if (create) ::mkdir(path.c_str(), 0700);
  return Descriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Lists the slots in ascending order. The answer holds only while the caller keeps the guard,
// apart from servers that crash. A folder with no live slot counts as no pipe, whatever files it
// contains.
std::vector<int> liveSlots(int dir) {
  std::vector<int> slots;
  for (int slot = 0; slot < kMaxSlots; ++slot)
    if (slotLive(dir, slot)) slots.push_back(slot);
  return slots;
}
}  // namespace

std::optional<std::wstring> pipeNameOf(std::wstring_view path) {
  static constexpr std::wstring_view kPrefix = L"\\\\.\\pipe\\";
  // The prefix is compared without regard to case, and a path that is the bare prefix is refused,
  // so the name is never empty. \\.\PIPE\Foo gives Foo, with its case kept.
  if (path.size() <= kPrefix.size() || !equalNoCase(path.substr(0, kPrefix.size()), kPrefix)) return std::nullopt;
  return std::wstring(path.substr(kPrefix.size()));
}

HANDLE openPipeClient(const std::wstring& name, DWORD desiredAccess, DWORD flagsAndAttributes,
                      const SECURITY_ATTRIBUTES* attributes) {
  Guard guard;
  Descriptor dir = openPipeFolder(name, false);
  auto info = dir.valid() ? readInfo(dir.get()) : std::nullopt;
  const auto live = dir.valid() ? liveSlots(dir.get()) : std::vector<int>{};
  if (!info || live.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  ACCESS_MASK granted = 0;
  // Access is checked before a free instance is sought, so a caller without rights is told so even
  // when every instance is busy.
  if (DWORD error = checkPipeAccess(*info, desiredAccess, granted); error != ERROR_SUCCESS) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  for (int slot : live) {
    if (!fileExists(dir.get(), slotFile(slot, ".free"))) continue;
    Descriptor fd(::socket(AF_UNIX, (info->message ? SOCK_SEQPACKET : SOCK_STREAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address = socketAddress(dir.get(), slot);
    // A failed connect moves on to the next live instance. The socket type chosen above must match
    // the listener's, or the connect would fail.
    if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) continue;
    ::unlinkat(dir.get(), slotFile(slot, ".free").c_str(), 0);
    // Read while the guard is still held, so no disconnect can come between the connect and this
    // line. The value is the one this connection began with.
    const std::string generation = readFile(dir.get(), slotFile(slot, ".gen"));
    // The folder stays open as long as the connection does, because the closed callback reads
    // N.gen at the moment the connection is found to have ended.
    auto folder = std::make_shared<Descriptor>(std::move(dir));
    auto closed = [folder, slot, generation](bool writing) -> DWORD {
      // If the stored text was "17" and the file now says something else, DisconnectNamedPipe ran
      // in the meantime. Unchanged text means that the server closed its end.
      if (readFile(folder->get(), slotFile(slot, ".gen")) != generation) return ERROR_PIPE_NOT_CONNECTED;
      return writing ? ERROR_NO_DATA : ERROR_BROKEN_PIPE;
    };
    auto connection = std::make_shared<Connection>(fd.release(), info->message, closed);
    const bool overlapped = (flagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0;
    // The client's directions come from the rights granted by the access check. The end starts in
    // byte read mode, also on a message pipe, until SetNamedPipeHandleState changes it.
    auto end = std::make_shared<ClientEnd>(std::move(connection), overlapped, info->message,
                                           (granted & kFileReadData) != 0, (granted & kFileWriteData) != 0);
    end->pipeName = name;
    const bool inherit = attributes != nullptr && attributes->bInheritHandle != FALSE;
    SetLastError(ERROR_SUCCESS);
    return insertHandle(std::move(end), granted, inherit);
  }
  // The pipe exists but no instance could be taken. WaitNamedPipeW waits for one, after which the
  // open has to be tried again.
  SetLastError(ERROR_PIPE_BUSY);
  return INVALID_HANDLE_VALUE;
}
}  // namespace standin

using standin::Descriptor;

extern "C" HANDLE WINAPI CreateNamedPipeW(LPCWSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                                          DWORD, DWORD, DWORD nDefaultTimeOut,
                                          LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
  auto name = lpName != nullptr ? standin::pipeNameOf(lpName) : std::nullopt;
  if (!name) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  const DWORD direction = dwOpenMode & PIPE_ACCESS_DUPLEX;
  const bool message = (dwPipeMode & PIPE_TYPE_MESSAGE) != 0;
  const bool messageRead = (dwPipeMode & PIPE_READMODE_MESSAGE) != 0;
  constexpr DWORD knownModes = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_NOWAIT | PIPE_REJECT_REMOTE_CLIENTS;
  // Refuses a call without a direction, unknown mode bits, message reads on a byte pipe, and
  // instance limits outside 1 to PIPE_UNLIMITED_INSTANCES. The upper limit also keeps slot numbers
  // within kMaxSlots.
  if (direction == 0 || (dwPipeMode & ~knownModes) != 0 || (messageRead && !message) || nMaxInstances == 0 ||
      nMaxInstances > PIPE_UNLIMITED_INSTANCES) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if ((dwPipeMode & PIPE_NOWAIT) != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);  // non-blocking pipes are not modelled
    return INVALID_HANDLE_VALUE;
  }
  // Held to the end of the function, so two creators cannot choose the same slot and no client
  // sees a half-built instance.
  standin::Guard guard;
  Descriptor dir = standin::openPipeFolder(*name, true);
  if (!dir.valid()) {
    SetLastError(ERROR_GEN_FAILURE);
    return INVALID_HANDLE_VALUE;
  }
  const auto live = standin::liveSlots(dir.get());
  standin::PipeInfo info;
  // With no live instance the pipe is new, whatever record an earlier one left in the folder. The
  // first creator sets the type, limit, default time-out and descriptor for all later instances.
  if (live.empty()) {
    info.message = message;
    info.maxInstances = nMaxInstances;
    info.defaultTimeout = nDefaultTimeOut;
    std::string descriptor;
    if (DWORD error = standin::newObjectSecurity(lpSecurityAttributes, standin::kPipeDefaultDacl, standin::kPipeMapping,
                                                 descriptor)) {
      SetLastError(error);
      return INVALID_HANDLE_VALUE;
    }
    info.descriptor = standin::toHex(descriptor);
    standin::writeInfo(dir.get(), *name, info);
  } else {
    if ((dwOpenMode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    auto existing = standin::readInfo(dir.get());
    if (!existing) {
      SetLastError(ERROR_GEN_FAILURE);
      return INVALID_HANDLE_VALUE;
    }
    // The record of the first instance stays in force; the limit, time-out and security attributes
    // passed by later creators are not applied.
    info = *existing;
    ACCESS_MASK granted = 0;
    // A further instance needs the right to create instances under the pipe's descriptor, and must
    // have the same type as the pipe.
    if (standin::checkPipeAccess(info, FILE_CREATE_PIPE_INSTANCE, granted) != ERROR_SUCCESS || info.message != message) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    if (live.size() >= info.maxInstances) {
      SetLastError(ERROR_PIPE_BUSY);
      return INVALID_HANDLE_VALUE;
    }
  }
  // Takes the lowest number not in use: with 0, 1 and 3 live, slot 2. Fewer than maxInstances
  // slots are live here, and that is at most 255, so the result is 254 or lower.
  int slot = 0;
  while (std::find(live.begin(), live.end(), slot) != live.end()) ++slot;

  auto instance = std::make_shared<standin::Instance>();
  instance->slot = slot;
  instance->message = message;
  instance->live.reset(::openat(dir.get(), standin::slotFile(slot, ".live").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // The lock must be held before the slot's other files are touched, as it marks them as this
  // instance's. If a later step fails, destroying the instance closes the descriptor and gives the
  // slot back.
  if (!instance->live.valid() || ::fcntl(instance->live.get(), F_OFD_SETLK, &lock) != 0) {
    SetLastError(ERROR_PIPE_BUSY);
    return INVALID_HANDLE_VALUE;
  }
  ::unlinkat(dir.get(), standin::slotFile(slot, ".sock").c_str(), 0);
  instance->listener.reset(::socket(AF_UNIX, (message ? SOCK_SEQPACKET : SOCK_STREAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un address = standin::socketAddress(dir.get(), slot);
  // bind fails when the name exists, and a crashed server leaves its socket file behind, hence the
  // unlink above. The lock on N.live has already shown that no running server uses it.
  if (!instance->listener.valid() ||
      ::bind(instance->listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(instance->listener.get(), 4) != 0) {
    SetLastError(ERROR_GEN_FAILURE);
    return INVALID_HANDLE_VALUE;
  }
  standin::writeFile(dir.get(), standin::slotFile(slot, ".gen"), standin::newGeneration());
  Descriptor free(::openat(dir.get(), standin::slotFile(slot, ".free").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  // Moved only now because the lines above still need `dir`. The instance keeps the folder open
  // for disconnect() and close(), which name their files relative to it.
  instance->dir = std::move(dir);

  // Directions are seen from the server: inbound data is what it reads. With PIPE_ACCESS_INBOUND
  // alone, a write on this handle returns ERROR_ACCESS_DENIED.
  const bool inbound = (direction & PIPE_ACCESS_INBOUND) != 0;
  const bool outbound = (direction & PIPE_ACCESS_OUTBOUND) != 0;
  auto end = std::make_shared<standin::ServerEnd>(std::move(instance), (dwOpenMode & FILE_FLAG_OVERLAPPED) != 0, message,
                                                  inbound, outbound);
  end->setMessageRead(messageRead);
  end->pipeName = *name;
  ACCESS_MASK access = SYNCHRONIZE | (inbound ? standin::kFileGenericRead : 0) | (outbound ? standin::kFileGenericWrite : 0);
  const bool inherit = lpSecurityAttributes != nullptr && lpSecurityAttributes->bInheritHandle != FALSE;
  SetLastError(ERROR_SUCCESS);
  return standin::insertHandle(std::move(end), access, inherit);
}

extern "C" BOOL WINAPI ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped) {
  auto end = standin::lookupPipe(hNamedPipe);
  if (!end) return FALSE;
  auto server = std::dynamic_pointer_cast<standin::ServerEnd>(end);
  if (!server) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  // FALSE does not always mean failure: ERROR_PIPE_CONNECTED says that a client is already there,
  // and ERROR_IO_PENDING that the wait goes on in the OVERLAPPED.
  DWORD error = server->connect(lpOverlapped);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

extern "C" BOOL WINAPI DisconnectNamedPipe(HANDLE hNamedPipe) {
  // The cast gives null for a client end as well as for a bad handle, so both are reported as
  // ERROR_INVALID_HANDLE.
  auto server = std::dynamic_pointer_cast<standin::ServerEnd>(standin::lookupPipe(hNamedPipe));
  if (!server) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  DWORD error = server->disconnect();
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

extern "C" BOOL WINAPI WaitNamedPipeW(LPCWSTR lpNamedPipeName, DWORD nTimeOut) {
  auto name = lpNamedPipeName != nullptr ? standin::pipeNameOf(lpNamedPipeName) : std::nullopt;
  if (!name) {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  std::uint64_t deadline = 0;
  bool forever = nTimeOut == NMPWAIT_WAIT_FOREVER;
  for (bool first = true;; first = false) {
    {
      // The guard lasts for this inner block only. If it were held during the sleep, no server
      // could free or create the instance being waited for.
      standin::Guard guard;
      Descriptor dir = standin::openPipeFolder(*name, false);
      auto info = dir.valid() ? standin::readInfo(dir.get()) : std::nullopt;
      const auto live = dir.valid() ? standin::liveSlots(dir.get()) : std::vector<int>{};
      if (!info || live.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
      }
      // Finding a marker reserves nothing. Another client may take the instance before the caller
      // opens it, and the open then fails with ERROR_PIPE_BUSY.
      for (int slot : live)
        if (standin::fileExists(dir.get(), standin::slotFile(slot, ".free"))) return TRUE;
      // The deadline is set once, on the first pass, since the default time-out is known only
      // after the record is read. With NMPWAIT_USE_DEFAULT_WAIT and a stored default of 0, a start
      // at 1000 gives a deadline of 1050.
      if (first) {
        DWORD timeout = nTimeOut == NMPWAIT_USE_DEFAULT_WAIT ? (info->defaultTimeout == 0 ? 50 : info->defaultTimeout)
                                                             : nTimeOut;
        deadline = standin::machineNow() + timeout;
      }
    }
    const std::uint64_t now = standin::machineNow();
    if (!forever && now >= deadline) {
      SetLastError(ERROR_SEM_TIMEOUT);
      return FALSE;
    }
    // The check above has returned if the deadline was reached, so the subtraction cannot wrap
    // around. Sleeps are at most 10 ms, which bounds how late a freed instance is noticed.
    std::uint64_t pause = forever ? 10 : std::min<std::uint64_t>(10, standin::hostMillisecondsFor(deadline - now));
    ::usleep(static_cast<useconds_t>(pause * 1000));
  }
}

extern "C" BOOL WINAPI SetNamedPipeHandleState(HANDLE hNamedPipe, LPDWORD lpMode, LPDWORD lpMaxCollectionCount,
                                               LPDWORD lpCollectDataTimeout) {
  auto end = standin::lookupPipe(hNamedPipe);
  if (!end) return FALSE;
  if (lpMaxCollectionCount != nullptr || lpCollectDataTimeout != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);  // collection applies to remote clients only
    return FALSE;
  }
  // Without a mode there is nothing to change, and the call succeeds. A mode of 0 is different: it
  // switches the handle back to byte reads.
  if (lpMode == nullptr) return TRUE;
  if ((*lpMode & ~static_cast<DWORD>(PIPE_READMODE_MESSAGE | PIPE_NOWAIT)) != 0 ||
      ((*lpMode & PIPE_READMODE_MESSAGE) != 0 && !end->messageType())) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if ((*lpMode & PIPE_NOWAIT) != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  end->setMessageRead((*lpMode & PIPE_READMODE_MESSAGE) != 0);
  return TRUE;
}

extern "C" BOOL WINAPI PeekNamedPipe(HANDLE hNamedPipe, LPVOID lpBuffer, DWORD nBufferSize, LPDWORD lpBytesRead,
                                     LPDWORD lpTotalBytesAvail, LPDWORD lpBytesLeftThisMessage) {
  // Anonymous pipes are tried first, as they are not PipeEnd objects and lookupPipe() would refuse
  // them. When the call returns false, the named-pipe path follows.
  if (auto object = standin::lookupHandle(hNamedPipe)) {
    DWORD copied = 0, available = 0, error = ERROR_SUCCESS;
    if (standin::peekAnonymousPipe(*object, lpBuffer, nBufferSize, copied, available, error)) {
      if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
      }
      if (lpBytesRead != nullptr) *lpBytesRead = copied;
      if (lpTotalBytesAvail != nullptr) *lpTotalBytesAvail = available;
      if (lpBytesLeftThisMessage != nullptr) *lpBytesLeftThisMessage = 0;
      return TRUE;
    }
  }
  auto end = standin::lookupPipe(hNamedPipe);
  if (!end) return FALSE;
  DWORD error = ERROR_SUCCESS;
  // On a server end this may itself accept a waiting client, so a peek works before
  // ConnectNamedPipe.
  auto c = end->connection(error);
  if (!c) {
    SetLastError(error);
    return FALSE;
  }
  DWORD available = 0, copied = 0, left = 0;
  {
    // peekNext() requires this lock. It keeps a reader on another thread from taking the data
    // between the length check and the copy.
    std::lock_guard guard(c->readLock);
    std::string next;
    if (DWORD error = standin::peekNext(*c, next); error != ERROR_SUCCESS) {
      SetLastError(error);
      return FALSE;
    }
    available = static_cast<DWORD>(next.size());
    left = c->message ? available : 0;
    if (lpBuffer != nullptr) {
      // With 10 bytes available and a buffer of 4, 4 are copied and 10 are reported as available.
      // The data stays in place for the next read.
      copied = std::min(nBufferSize, available);
      std::memcpy(lpBuffer, next.data(), copied);
    }
  }
  if (lpBytesRead != nullptr) *lpBytesRead = copied;
  if (lpTotalBytesAvail != nullptr) *lpTotalBytesAvail = available;
  if (lpBytesLeftThisMessage != nullptr) *lpBytesLeftThisMessage = left;
  return TRUE;
}

extern "C" BOOL WINAPI GetNamedPipeClientProcessId(HANDLE Pipe, PULONG ClientProcessId) {
  standin::holdAtCall("GetNamedPipeClientProcessId");
  auto end = standin::lookupPipe(Pipe);
  if (!end) return FALSE;
  if (ClientProcessId == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // On a client end the client is the calling process itself, so no connection is consulted.
  if (!end->server()) {
    *ClientProcessId = GetCurrentProcessId();
    return TRUE;
  }
  DWORD error = ERROR_SUCCESS;
  auto c = end->connection(error);
  if (!c) {
    // Replaces the code from connection(), which would be ERROR_PIPE_LISTENING for an instance
    // that no client has opened.
    SetLastError(ERROR_PIPE_NOT_CONNECTED);
    return FALSE;
  }
  *ClientProcessId = c->peer;
  return TRUE;
}

extern "C" BOOL WINAPI GetNamedPipeServerProcessId(HANDLE Pipe, PULONG ServerProcessId) {
  auto end = standin::lookupPipe(Pipe);
  if (!end) return FALSE;
  if (ServerProcessId == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (end->server()) {
    *ServerProcessId = GetCurrentProcessId();
    return TRUE;
  }
  // A client end keeps its connection for life, so the peer recorded at connect time is available
  // even after the server has gone. It is 0 if the credentials could not be read.
  DWORD error = ERROR_SUCCESS;
  auto c = end->connection(error);
  *ServerProcessId = c ? c->peer : 0;
  return TRUE;
}

extern "C" BOOL WINAPI GetNamedPipeServerSessionId(HANDLE Pipe, PULONG ServerSessionId) {
  if (ServerSessionId == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ULONG server = 0;
  // A bad handle has already set its error code in the inner call, so it is passed on unchanged.
  if (!GetNamedPipeServerProcessId(Pipe, &server)) return FALSE;
  // A process number of 0 means that the server is unknown. That case and a process without a
  // known session both end in ERROR_PIPE_NOT_CONNECTED.
  auto session = server != 0 ? standin::processSession(static_cast<pid_t>(server)) : std::nullopt;
  if (!session) {
    SetLastError(ERROR_PIPE_NOT_CONNECTED);
    return FALSE;
  }
  *ServerSessionId = *session;
  return TRUE;
}
