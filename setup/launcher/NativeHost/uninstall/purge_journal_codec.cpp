#include "launcher/NativeHost/uninstall/purge_journal_codec.h"

#include <cstdint>
#include <string>

#include "launcher/NativeHost/uninstall/purge_json_number.h"

namespace QuenfoldFullPurge {
namespace {
using nlohmann::json;

void check(bool condition, const char* name) {
  if (!condition) throw Failure(name);
}

// The typed read of a number; a floating-point value out of T's range breaks `rule`.
template <class T>
T number(const json& value, const char* rule) {
  const auto read = readNumber<T>(value);
  check(read.has_value(), rule);
  return *read;
}

}  // namespace

json encode(const Journal& journal) {
  const Scope& scope = journal.scope;
  json objects = QuenfoldFullPurgeNative::array({});
  for (const ScopeObject& object : scope.objects)
    objects.push_back({{"alias", object.alias}, {"digest", object.digest}, {"kind", object.kind}, {"present", object.present}});
  json services = QuenfoldFullPurgeNative::array({});
  for (const Service& service : scope.services)
    services.push_back({{"digest", service.digest}, {"name", service.name}, {"present", service.present}});
  json completed = json::array();
  for (const std::string& step : journal.completed) completed.push_back(step);

  json value = json::object();
  value["completed"] = std::move(completed);
  value["consent"] = json::array({scope.consent[0], scope.consent[1], scope.consent[2]});
  value["host"] = scope.host;
  value["inventory"] = scope.inventory;
  value["objects"] = std::move(objects);
  value["package"] = scope.package;
  value["pending"] = journal.pending;
  value["pendingReboot"] = journal.pendingReboot;
  value["phase"] = static_cast<json::number_integer_t>(journal.phase);
  value["registry"] = scope.registry;
  value["schema"] = static_cast<json::number_unsigned_t>(journal.schema);
  value["services"] = std::move(services);
  value["sid"] = scope.sid;
  return value;
}

Journal decode(const json& value) {
  check(value.is_object() && value.size() == 13, "exact-journal-fields");
  Journal journal;
  check(number<std::int32_t>(value.at("schema"), "journal-schema") == 1, "journal-schema");
  journal.schema = 1;

  Scope& scope = journal.scope;
  scope.package = value.at("package").get<std::string>();
  scope.inventory = value.at("inventory").get<std::string>();
  scope.sid = value.at("sid").get<std::string>();
  scope.registry = value.at("registry").get<std::string>();
  scope.host = value.at("host").get<std::string>();

  const json& consent = value.at("consent");
  check(consent.is_array() && consent.size() == scope.consent.size(), "journal-consent");
  for (std::size_t index = 0; index < scope.consent.size(); ++index) scope.consent[index] = consent[index].get<bool>();

  const json& objects = value.at("objects");
  const json& services = value.at("services");
  check(objects.is_array() && objects.size() <= 64 && services.is_array() && services.size() == 3,
        "bounded-journal-inventory");
  for (const json& element : objects) {
    check(element.is_object() && element.size() == 4, "exact-object-fields");
    ScopeObject object;
    object.kind = number<std::int32_t>(element.at("kind"), "object-kind");
    check(static_cast<std::uint32_t>(object.kind) <= 4, "object-kind");
    object.alias = element.at("alias").get<std::string>();
    object.digest = element.at("digest").get<std::string>();
    object.present = element.at("present").get<bool>();
    scope.objects.push_back(std::move(object));
  }
  for (const json& element : services) {
    check(element.is_object() && element.size() == 3, "exact-service-fields");
    Service service;
    service.name = element.at("name").get<std::string>();
    service.digest = element.at("digest").get<std::string>();
    service.present = element.at("present").get<bool>();
    scope.services.push_back(std::move(service));
  }

  journal.phase = number<std::uint32_t>(value.at("phase"), "journal-phase");
  check(journal.phase <= 8, "journal-phase");

  const json& completed = value.at("completed");
  check(completed.is_array() && completed.size() <= 70, "bounded-completions");
  for (const json& step : completed) journal.completed.push_back(step.get<std::string>());

  journal.pending = value.at("pending").get<std::string>();
  check(journal.pending.size() <= 96, "bounded-pending");
  journal.pendingReboot = value.at("pendingReboot").get<bool>();

  scope.validate();
  return journal;
}

}  // namespace QuenfoldFullPurge

namespace QuenfoldFullPurgeNative {

nlohmann::json array(std::initializer_list<nlohmann::json> values) {
  nlohmann::json out = nlohmann::json::array();
  for (const nlohmann::json& value : values) out.push_back(value);
  return out;
}

}  // namespace QuenfoldFullPurgeNative
