#include "launcher/NativeHost/setupprogress.h"

#include <array>
#include <atomic>
#include <cwchar>
#include <mutex>
#include <string>

namespace QuenfoldSetupMaintenance {
namespace {

struct Trace {
  std::mutex lock;
  bool active = false;
  std::uint32_t events = 0;
  std::uint32_t sequence = 0;
  std::uint32_t peer = 0;
  const wchar_t* phase = L"initialize";
  ULONGLONG phaseStart = 0;
  ULONGLONG lastProgress = 0;
  std::atomic<std::uint64_t> objects{0};
  std::atomic<std::uint64_t> bytes{0};
};

Trace& trace() {
  static Trace instance;
  return instance;
}

constexpr std::uint32_t kMaximumEvents = 4096;
constexpr ULONGLONG kProgressInterval = 5000;

// Called with the lock held.
void emit(Trace& t, const wchar_t* word, std::uint32_t value) {
  if (!t.active) return;
  if (t.events++ >= kMaximumEvents) return;
  const ULONGLONG now = GetTickCount64();
  const unsigned long long numbers[8] = {GetCurrentProcessId(), t.peer, t.sequence, now - t.phaseStart,
                                         t.objects.load(), t.bytes.load(), value, GetTickCount64()};
  std::array<std::array<wchar_t, 32>, 8> text{};
  for (std::size_t i = 0; i < 8; ++i) {
    const int written = std::swprintf(text[i].data(), text[i].size(), L"%llu", numbers[i]);
    if (written <= 0) return;
  }
  LPCWSTR strings[11] = {L"QFP2",         text[0].data(), text[1].data(), t.phase,        text[2].data(), word,
                         text[3].data(), text[4].data(), text[5].data(), text[6].data(), text[7].data()};
  HANDLE source = RegisterEventSourceW(nullptr, L"QuenfoldNativeHost");
  if (source == nullptr) return;
  ReportEventW(source, value != 0 ? EVENTLOG_WARNING_TYPE : EVENTLOG_INFORMATION_TYPE, 0, 1002, nullptr, 11, 0, strings,
               nullptr);
  DeregisterEventSource(source);
}

}  // namespace

ProgressSession::ProgressSession(HANDLE peer) noexcept {
  try {
    auto& t = trace();
    std::lock_guard guard(t.lock);
    t.active = true;
    t.events = 0;
    t.sequence = 0;
    t.peer = peer != nullptr ? GetProcessId(peer) : 0;
    t.phase = L"initialize";
    t.phaseStart = t.lastProgress = GetTickCount64();
    t.objects.store(0);
    t.bytes.store(0);
    emit(t, L"begin", 0);
  } catch (...) {
  }
}

ProgressSession::~ProgressSession() {
  try {
    auto& t = trace();
    std::lock_guard guard(t.lock);
    emit(t, L"finished", 0);
    t.active = false;
  } catch (...) {
  }
}

PhaseScope::PhaseScope(const wchar_t* phase) noexcept : outer_(currentPhase()) { setPhase(phase); }

PhaseScope::~PhaseScope() { setPhase(outer_); }

const wchar_t* currentPhase() noexcept {
  try {
    auto& t = trace();
    std::lock_guard guard(t.lock);
    return t.phase;
  } catch (...) {
    return L"initialize";
  }
}

void setPhase(const wchar_t* phase) noexcept {
  try {
    auto& t = trace();
    std::lock_guard guard(t.lock);
    if (!t.active) return;
    emit(t, L"end", 0);
    t.phase = phase;
    t.phaseStart = t.lastProgress = GetTickCount64();
    t.objects.store(0);
    t.bytes.store(0);
    ++t.sequence;
    emit(t, L"begin", 0);
  } catch (...) {
  }
}

void advance(std::uint64_t objects, std::uint64_t bytes) noexcept {
  try {
    auto& t = trace();
    t.objects.fetch_add(objects);
    t.bytes.fetch_add(bytes);
    std::unique_lock guard(t.lock, std::try_to_lock);
    if (!guard.owns_lock() || !t.active) return;
    const ULONGLONG now = GetTickCount64();
    if (now - t.lastProgress < kProgressInterval) return;
    t.lastProgress = now;
    emit(t, L"progress", 0);
  } catch (...) {
  }
}

void traceError(std::uint32_t code) noexcept {
  try {
    auto& t = trace();
    std::lock_guard guard(t.lock);
    emit(t, L"error", code);
  } catch (...) {
  }
}

}  // namespace QuenfoldSetupMaintenance
