// Named pipes: instances, connection, message and byte reads, overlapped I/O and its
// cancellation, and the error codes of each end.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "internal/paths.h"
#include "internal/pipes.h"
#include "support/identity.h"
#include "support/machine_fixture.h"

namespace {
struct Owned {
  HANDLE value = nullptr;
  Owned() = default;
  explicit Owned(HANDLE h) : value(h) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { close(); }
  void close() {
    if (value != nullptr && value != INVALID_HANDLE_VALUE) CloseHandle(value);
    value = nullptr;
  }
  HANDLE get() const { return value; }
  bool valid() const { return value != nullptr && value != INVALID_HANDLE_VALUE; }
};

constexpr const wchar_t* kPipe = L"\\\\.\\pipe\\quenfold-test";
constexpr DWORD kMessageMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_REJECT_REMOTE_CLIENTS;

HANDLE server(DWORD openFlags = FILE_FLAG_OVERLAPPED, DWORD pipeMode = kMessageMode, DWORD instances = 1,
              const wchar_t* name = kPipe) {
  return CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX | openFlags, pipeMode, instances, 4096, 4096, 0, nullptr);
}

HANDLE client(DWORD flags = FILE_FLAG_OVERLAPPED, const wchar_t* name = kPipe) {
  auto pipeName = standin::pipeNameOf(name);
  EXPECT_TRUE(pipeName.has_value());
  return standin::openPipeClient(*pipeName, 0x00100183, flags, nullptr);
}

bool writeAll(HANDLE h, const std::string& bytes) {
  DWORD written = 0;
  return WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) && written == bytes.size();
}

class Pipes : public quenfold::testing::MachineTest {};

TEST_F(Pipes, MessageReadsKeepBoundariesAndReportLongerMessages) {
  Owned s(server(0));
  ASSERT_TRUE(s.valid()) << GetLastError();
  Owned c(client(0));
  ASSERT_TRUE(c.valid()) << GetLastError();
  EXPECT_FALSE(ConnectNamedPipe(s.get(), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));  // the client came first
  DWORD mode = PIPE_READMODE_MESSAGE;
  ASSERT_TRUE(SetNamedPipeHandleState(c.get(), &mode, nullptr, nullptr));

  ASSERT_TRUE(writeAll(c.get(), "first"));
  ASSERT_TRUE(writeAll(c.get(), "second message"));
  DWORD available = 99, left = 99;
  ASSERT_TRUE(PeekNamedPipe(s.get(), nullptr, 0, nullptr, &available, &left));
  EXPECT_EQ(left, 5u);
  char buffer[64] = {};
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(s.get(), buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(std::string(buffer, read), "first");
  // A smaller buffer takes the start; 234 says more of the same message follows.
  EXPECT_FALSE(ReadFile(s.get(), buffer, 6, &read, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(std::string(buffer, read), "second");
  ASSERT_TRUE(PeekNamedPipe(s.get(), nullptr, 0, nullptr, &available, &left));
  EXPECT_EQ(available, 8u);
  ASSERT_TRUE(ReadFile(s.get(), buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(std::string(buffer, read), " message");
  ASSERT_TRUE(PeekNamedPipe(s.get(), nullptr, 0, nullptr, &available, nullptr));
  EXPECT_EQ(available, 0u);

  // The other direction.
  ASSERT_TRUE(writeAll(s.get(), "reply"));
  ASSERT_TRUE(ReadFile(c.get(), buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(std::string(buffer, read), "reply");
}

TEST_F(Pipes, ClientReadsInByteModeUntilItAsksForMessages) {
  Owned s(server(0));
  Owned c(client(0));
  ASSERT_TRUE(writeAll(s.get(), "0123456789"));
  char buffer[16];
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(c.get(), buffer, 4, &read, nullptr));  // no 234 in byte read mode
  EXPECT_EQ(std::string(buffer, read), "0123");
  ASSERT_TRUE(ReadFile(c.get(), buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(std::string(buffer, read), "456789");
}

TEST_F(Pipes, BytePipesStreamAndRefuseMessageReadMode) {
  Owned s(server(0, PIPE_TYPE_BYTE));
  ASSERT_TRUE(s.valid());
  Owned c(client(0));
  ASSERT_TRUE(c.valid());
  DWORD mode = PIPE_READMODE_MESSAGE;
  EXPECT_FALSE(SetNamedPipeHandleState(c.get(), &mode, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  ASSERT_TRUE(writeAll(c.get(), "ab"));
  ASSERT_TRUE(writeAll(c.get(), "cd"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  DWORD available = 0;
  ASSERT_TRUE(PeekNamedPipe(s.get(), nullptr, 0, nullptr, &available, nullptr));
  EXPECT_EQ(available, 4u);
  char buffer[8];
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(s.get(), buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(std::string(buffer, read), "abcd");
  EXPECT_EQ(CreateNamedPipeW(kPipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_MESSAGE, 1, 0, 0, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(Pipes, OpenAndCreateErrors) {
  {
    Owned c(client());
    EXPECT_FALSE(c.valid());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));  // no such pipe
  }
  Owned first(server(FILE_FLAG_FIRST_PIPE_INSTANCE, kMessageMode, 2));
  ASSERT_TRUE(first.valid());
  Owned squatter(server(FILE_FLAG_FIRST_PIPE_INSTANCE, kMessageMode, 2));
  EXPECT_FALSE(squatter.valid());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  Owned second(server(0, kMessageMode, 2));
  ASSERT_TRUE(second.valid());
  Owned third(server(0, kMessageMode, 2));
  EXPECT_FALSE(third.valid());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));  // instance limit

  Owned c1(client(0, L"\\\\.\\PIPE\\Quenfold-Test"));  // names ignore case
  ASSERT_TRUE(c1.valid());
  Owned c2(client());
  ASSERT_TRUE(c2.valid());
  Owned c3(client());
  EXPECT_FALSE(c3.valid());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));  // every instance has its client
  EXPECT_FALSE(WaitNamedPipeW(kPipe, 100));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));

  // A client that leaves does not free its instance; the server's disconnect does.
  c2.close();
  Owned c4(client());
  EXPECT_FALSE(c4.valid());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
  ASSERT_TRUE(ConnectNamedPipe(second.get(), nullptr) == FALSE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));  // its client already left
  ASSERT_TRUE(DisconnectNamedPipe(second.get()));
  EXPECT_TRUE(WaitNamedPipeW(kPipe, 100));
  Owned c5(client());
  EXPECT_TRUE(c5.valid());

  first.close();
  second.close();
  EXPECT_FALSE(WaitNamedPipeW(kPipe, 100));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  Owned again(server(FILE_FLAG_FIRST_PIPE_INSTANCE));
  EXPECT_TRUE(again.valid());  // the name is free once every instance is closed
}

TEST_F(Pipes, EndsReportWhatHappenedToTheOtherEnd) {
  char buffer[8];
  DWORD done = 0;
  {
    Owned s(server(0));
    EXPECT_FALSE(ReadFile(s.get(), buffer, sizeof buffer, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_LISTENING));
    Owned c(client(0));
    c.close();
    EXPECT_FALSE(ReadFile(s.get(), buffer, sizeof buffer, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    EXPECT_FALSE(WriteFile(s.get(), "x", 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
    EXPECT_FALSE(PeekNamedPipe(s.get(), nullptr, 0, nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  }
  {
    Owned s(server(0));
    Owned c(client(0));
    s.close();
    EXPECT_FALSE(ReadFile(c.get(), buffer, sizeof buffer, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    EXPECT_FALSE(WriteFile(c.get(), "x", 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
  }
  {
    Owned s(server(0));
    Owned c(client(0));
    ASSERT_TRUE(DisconnectNamedPipe(s.get()));
    EXPECT_FALSE(ReadFile(c.get(), buffer, sizeof buffer, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED));
    EXPECT_FALSE(PeekNamedPipe(c.get(), nullptr, 0, nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED));
    EXPECT_FALSE(ReadFile(s.get(), buffer, sizeof buffer, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_LISTENING));
  }
}

TEST_F(Pipes, OverlappedConnectReadAndCancel) {
  Owned s(server());
  Owned event(CreateEventW(nullptr, TRUE, TRUE, nullptr));
  OVERLAPPED connect{};
  connect.hEvent = event.get();
  EXPECT_FALSE(ConnectNamedPipe(s.get(), &connect));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));  // reset at the start
  DWORD done = 0;
  EXPECT_FALSE(GetOverlappedResult(s.get(), &connect, &done, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
  Owned c(client());
  ASSERT_TRUE(c.valid());
  ASSERT_EQ(WaitForSingleObject(event.get(), 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_TRUE(GetOverlappedResult(s.get(), &connect, &done, FALSE));

  // A read waits for its message and completes through the event.
  char buffer[65] = {};
  OVERLAPPED read{};
  read.hEvent = event.get();
  EXPECT_FALSE(ReadFile(s.get(), buffer, sizeof buffer, nullptr, &read));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_FALSE(HasOverlappedIoCompleted(&read));
  ASSERT_TRUE(writeAll(c.get(), std::string(64, 'q')));
  ASSERT_EQ(WaitForSingleObject(event.get(), 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  ASSERT_TRUE(GetOverlappedResult(s.get(), &read, &done, FALSE));
  EXPECT_EQ(done, 64u);
  EXPECT_EQ(buffer[63], 'q');

  // A message that arrived first completes the read at once, event set.
  ASSERT_TRUE(writeAll(c.get(), "now"));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ReadFile(s.get(), buffer, sizeof buffer, nullptr, &read));
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
  ASSERT_TRUE(GetOverlappedResult(s.get(), &read, &done, FALSE));
  EXPECT_EQ(done, 3u);

  // Cancelled reads drain with 995; nothing pending gives 1168.
  EXPECT_FALSE(ReadFile(s.get(), buffer, sizeof buffer, nullptr, &read));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  ASSERT_TRUE(CancelIoEx(s.get(), &read));
  EXPECT_FALSE(GetOverlappedResult(s.get(), &read, &done, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_FALSE(CancelIoEx(s.get(), &read));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));

  // A pending read learns that the client left.
  EXPECT_FALSE(ReadFile(s.get(), buffer, sizeof buffer, nullptr, &read));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  c.close();
  EXPECT_FALSE(GetOverlappedResult(s.get(), &read, &done, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

TEST_F(Pipes, OverlappedMessageLongerThanTheBuffer) {
  Owned s(server());
  Owned c(client());
  DWORD mode = PIPE_READMODE_MESSAGE;
  ASSERT_TRUE(SetNamedPipeHandleState(c.get(), &mode, nullptr, nullptr));
  Owned event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  char buffer[65] = {};
  OVERLAPPED read{};
  read.hEvent = event.get();
  EXPECT_FALSE(ReadFile(c.get(), buffer, sizeof buffer, nullptr, &read));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  ASSERT_TRUE(writeAll(s.get(), std::string(100, 'z')));
  DWORD done = 0;
  EXPECT_FALSE(GetOverlappedResult(c.get(), &read, &done, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(done, 65u);
}

// A wait on a pending read and on the peer's process sees what the peer did before it ended:
// its last message, or its closed end, completes the read first, whatever the scheduling.
TEST_F(Pipes, APeerThatEndsIsSeenAfterItsLastWriteOrClose) {
  const std::wstring probe = standin::windowsPathOf(std::filesystem::path(QUENFOLD_BUILD_DIR) / "process_probe").text();
  const struct {
    const wchar_t* text;
    DWORD error;
    DWORD bytes;
  } cases[] = {{L"result", ERROR_SUCCESS, 6}, {L"-", ERROR_BROKEN_PIPE, 0}};
  for (const auto& c : cases) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(testing::Message() << (c.error == ERROR_SUCCESS ? "write" : "close") << " round " << round);
      Owned s(server());
      ASSERT_TRUE(s.valid()) << GetLastError();
      std::wstring line = L"\"" + probe + L"\" pipe-write " + kPipe + L" " + c.text;
      STARTUPINFOW startup{};
      startup.cb = sizeof startup;
      PROCESS_INFORMATION info{};
      ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
          << GetLastError();
      Owned peer(info.hProcess);
      Owned thread(info.hThread);
      Owned event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
      OVERLAPPED io{};
      io.hEvent = event.get();
      // A peer that was quicker than the connection or the read completes it at once; a
      // client that has already left is answered with 232 and leaves nothing to read.
      bool gone = false;
      if (!ConnectNamedPipe(s.get(), &io)) {
        if (GetLastError() == ERROR_IO_PENDING) {
          ASSERT_EQ(WaitForSingleObject(event.get(), 30000), static_cast<DWORD>(WAIT_OBJECT_0));
        } else {
          gone = GetLastError() == ERROR_NO_DATA && c.error == ERROR_BROKEN_PIPE;
          ASSERT_TRUE(gone || GetLastError() == ERROR_PIPE_CONNECTED) << GetLastError();
        }
      }
      char buffer[16] = {};
      DWORD done = 0;
      if (!gone) {
        if (!ReadFile(s.get(), buffer, sizeof buffer, nullptr, &io) && GetLastError() == ERROR_IO_PENDING) {
          HANDLE waits[] = {event.get(), peer.get()};
          ASSERT_EQ(WaitForMultipleObjects(2, waits, FALSE, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
        }
        EXPECT_EQ(GetOverlappedResult(s.get(), &io, &done, FALSE) != FALSE, c.error == ERROR_SUCCESS);
        if (c.error != ERROR_SUCCESS) {
          EXPECT_EQ(GetLastError(), c.error);
        }
        EXPECT_EQ(done, c.bytes);
      }
      ASSERT_EQ(WaitForSingleObject(peer.get(), 30000), static_cast<DWORD>(WAIT_OBJECT_0));
      DWORD code = 1;
      EXPECT_TRUE(GetExitCodeProcess(peer.get(), &code));
      EXPECT_EQ(code, 0u);
    }
  }
}

TEST_F(Pipes, ProcessIdsOfBothEnds) {
  Owned s(server(0));
  Owned c(client(0));
  ULONG pid = 0;
  ASSERT_TRUE(GetNamedPipeClientProcessId(s.get(), &pid));
  EXPECT_EQ(pid, GetCurrentProcessId());
  ASSERT_TRUE(GetNamedPipeServerProcessId(c.get(), &pid));
  EXPECT_EQ(pid, GetCurrentProcessId());
  quenfold::testing::assumeIdentity("player", 3);
  ULONG session = 0;
  ASSERT_TRUE(GetNamedPipeServerSessionId(c.get(), &session));
  EXPECT_EQ(session, 3u);
  Owned lonely(server(0, kMessageMode, 1, L"\\\\.\\pipe\\lonely"));
  EXPECT_FALSE(GetNamedPipeClientProcessId(lonely.get(), &pid));
}
}  // namespace
