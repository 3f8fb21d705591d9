// The portable model of the full purge: what an admission binds a removal to (the Scope),
// how far a removal run has come (the Journal), the result of one removal action, and the
// model's own failure. Plain values, no system calls: the Windows side fills them, the codec
// stores them, the run drives them. A value is never repaired here; a broken rule is thrown.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace QuenfoldFullPurge {

// A broken rule of the model, named by a short check name and nothing else.
class Failure : public std::exception {
 public:
  explicit Failure(const char* check) : check_(check) {}
  const char* what() const noexcept override { return check_.c_str(); }

 private:
  std::string check_;
};

enum class Outcome : std::uint32_t {
  Done = 0,           // finished; its readback may run
  PendingReboot = 1,  // cannot finish before the machine restarts
};

// One purge root, or the product's reservations.
struct ScopeObject {
  std::string alias;
  // 0 product root, 1 another machine root, 3 a personal root, 4 reservations; 2 is accepted
  // and handled like 0 and 1.
  std::int32_t kind = 0;
  std::string digest;
  bool present = false;
  bool operator==(const ScopeObject&) const = default;
};

struct Service {
  std::string name;
  std::string digest;
  bool present = false;
  bool operator==(const Service&) const = default;
};

// The services of a scope, by position.
inline constexpr std::array<const char*, 3> kServiceNames = {"QuenfoldBroker", "QuenfoldWorldLocal",
                                                             "QuenfoldWorldLocalTls"};

// Members in the order equality compares them.
struct Scope {
  std::string package;
  std::string inventory;
  std::string sid;
  std::string registry;
  std::string host;
  // Set together by the admission and tested together; stored as three booleans in this order.
  std::array<bool, 3> consent = {false, false, false};
  std::vector<ScopeObject> objects;
  std::vector<Service> services;

  bool operator==(const Scope&) const = default;
  // Throws Failure at the first rule the scope breaks.
  void validate() const;
};

struct Journal {
  std::uint32_t schema = 1;
  Scope scope;
  std::uint32_t phase = 0;  // the last phase the run completed, 0 to 8
  std::vector<std::string> completed;
  std::string pending;  // empty when no step is pending
  bool pendingReboot = false;

  // Whether `completed` holds exactly this name (byte comparison).
  bool done(const std::string& step) const;
};

}  // namespace QuenfoldFullPurge
