#include "support/installation_state.h"

#include <gtest/gtest.h>

#include "internal/unicode.h"
#include "support/images.h"
#include "support/machine_fixture.h"

namespace quenfold::testing {

std::string versionId(char seed) {
  std::string id(32, '0');
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = "0123456789abcdef"[(static_cast<unsigned char>(seed) + i) % 16];
  return id;
}

void writeState(const std::filesystem::path& machine, const std::wstring& file, const std::string& record,
                const std::vector<std::string>& options, const std::string& identity) {
  std::vector<std::string> argv{buildTool("statewriter").string(), standin::toUtf8(file)};
  if (record.size() > 65536 || record.find('\0') != std::string::npos) {
    const auto scratch = machine / "state-record.bin";
    writeBytes(scratch, record);
    argv.insert(argv.end(), {"--record-file", scratch.string()});
  } else {
    argv.insert(argv.end(), {"--record", record});
  }
  argv.insert(argv.end(), options.begin(), options.end());
  RunOptions run;
  run.identity = identity;
  const auto result = runInMachine(machine, argv, run);
  ASSERT_EQ(result.exitCode, 0u) << result.err;
}

}  // namespace quenfold::testing
