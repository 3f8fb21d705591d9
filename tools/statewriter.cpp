// The state writer: writes one protected installation state file into a machine as the
// product's writers do (run it as LocalSystem: standin-machine run <dir> --as system -- ...).
//   statewriter <file> [--root <root>] [--name <name>] (--record <text> | --record-file <host path>)
//               [--no-header] [--damage <byte>] [--wrap <n>] [--envelope-size <n>]
// <file> is the Windows path written. The root and the name bound into the entropy default to
// the file's folder and name; a staging intent is written with --name staging-intent.json.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "state_writer.h"

namespace {
std::wstring wide(const std::string& text) {
  std::wstring out(text.size() + 1, L'\0');
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                    out.data(), static_cast<int>(out.size()));
  if (n < 0 || (n == 0 && !text.empty())) throw std::runtime_error("state writer: argument is not UTF-8: " + text);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::size_t number(const char* text) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0') throw std::runtime_error(std::string("state writer: not a number: ") + text);
  return static_cast<std::size_t>(value);
}

int usage() {
  std::fprintf(stderr,
               "usage: statewriter <file> [--root <root>] [--name <name>] (--record <text> | --record-file <path>)\n"
               "                   [--no-header] [--damage <byte>] [--wrap <n>] [--envelope-size <n>]\n");
  return 64;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  try {
    const std::wstring path = wide(argv[1]);
    const auto slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos) return usage();
    quenfold::statewriter::StateFile file;
    file.root = path.substr(0, slash);
    const std::wstring name = path.substr(slash + 1);
    file.name.assign(name.begin(), name.end());
    bool record = false;
    for (int i = 2; i < argc; ++i) {
      const std::string option = argv[i];
      const bool valued = i + 1 < argc;
      if (option == "--no-header") {
        file.header = false;
      } else if (option == "--root" && valued) {
        file.root = wide(argv[++i]);
      } else if (option == "--name" && valued) {
        file.name = argv[++i];
      } else if (option == "--record" && valued) {
        file.record = argv[++i];
        record = true;
      } else if (option == "--record-file" && valued) {
        std::ifstream in(argv[++i], std::ios::binary);
        if (!in) throw std::runtime_error(std::string("state writer: cannot read ") + argv[i]);
        file.record.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        record = true;
      } else if (option == "--damage" && valued) {
        file.damage = number(argv[++i]);
      } else if (option == "--wrap" && valued) {
        file.wrap = number(argv[++i]);
      } else if (option == "--envelope-size" && valued) {
        file.envelopeSize = number(argv[++i]);
      } else {
        return usage();
      }
    }
    if (!record) return usage();
    quenfold::statewriter::writeSealed(path, quenfold::statewriter::envelope(file));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
