// The version resource's tree of nodes in its Windows layout. Each node is
//
//   WORD wLength (the node with its children, without padding after it)
//   WORD wValueLength (text: UTF-16 units with the terminator; binary: bytes)
//   WORD wType (1 text, 0 binary)
//   UTF-16LE key with terminator, padding to 32 bits
//   value, padding to 32 bits
//   children, each starting on 32 bits
//
// all relative to the start of the resource. The root's key is "VS_VERSION_INFO" and its
// value the fixed file information; beneath it "StringFileInfo" holds string tables keyed
// by language and code page, and "VarFileInfo" the "Translation" array.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace standin::version {

inline constexpr std::size_t kNodeHeader = 6;
inline constexpr std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

struct Node {
  std::u16string key;
  bool text = false;
  std::string value;  // the value's bytes (UTF-16LE with terminator for text)
  std::vector<Node> children;
};

inline void putWord(std::string& out, std::size_t at, std::size_t value) {
  out[at] = static_cast<char>(value & 0xff);
  out[at + 1] = static_cast<char>(value >> 8 & 0xff);
}

// Appends a node at a 32-bit boundary of out (which starts at the resource's start).
// Fails (false) when a length does not fit its WORD.
inline bool encodeNode(const Node& node, std::string& out) {
  out.resize(align4(out.size()), '\0');
  const std::size_t start = out.size();
  out.append(kNodeHeader, '\0');
  for (char16_t c : node.key) {
    out.push_back(static_cast<char>(c & 0xff));
    out.push_back(static_cast<char>(c >> 8));
  }
  out.append(2, '\0');
  out.resize(align4(out.size()), '\0');
  out += node.value;
  for (const auto& child : node.children)
    if (!encodeNode(child, out)) return false;
  const std::size_t length = out.size() - start;
  const std::size_t valueLength = node.text ? node.value.size() / 2 : node.value.size();
  if (length > 0xffff || valueLength > 0xffff) return false;
  putWord(out, start, length);
  putWord(out, start + 2, valueLength);
  putWord(out, start + 4, node.text ? 1 : 0);
  return true;
}

inline Node textNode(std::u16string key, std::u16string value) {
  Node node{std::move(key), true, {}, {}};
  value.push_back(u'\0');
  for (char16_t c : value) {
    node.value.push_back(static_cast<char>(c & 0xff));
    node.value.push_back(static_cast<char>(c >> 8));
  }
  return node;
}

// One node as found in bytes, with the offsets of its parts from the resource's start.
struct View {
  std::size_t offset = 0;
  std::size_t length = 0;
  std::size_t valueLength = 0;
  bool text = false;
  std::u16string key;
  std::size_t valueOffset = 0;
  std::size_t valueBytes = 0;
  std::size_t childrenOffset = 0;
};

// Reads the node at offset, which must lie wholly before limit; the key must be terminated
// and the value must fit the node.
inline bool readNode(std::string_view bytes, std::size_t offset, std::size_t limit, View& view) {
  if (limit > bytes.size() || offset % 4 != 0 || offset > limit || limit - offset < kNodeHeader) return false;
  auto word = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
  };
  view = View{};
  view.offset = offset;
  view.length = word(offset);
  view.valueLength = word(offset + 2);
  const std::size_t type = word(offset + 4);
  if (type > 1 || view.length < kNodeHeader || view.length > limit - offset) return false;
  view.text = type == 1;
  const std::size_t end = offset + view.length;
  std::size_t at = offset + kNodeHeader;
  for (;;) {
    if (end - at < 2) return false;
    const char16_t c = static_cast<char16_t>(word(at));
    at += 2;
    if (c == 0) break;
    view.key.push_back(c);
  }
  view.valueOffset = align4(at);
  view.valueBytes = view.text ? view.valueLength * 2 : view.valueLength;
  if (view.valueOffset > end && view.valueBytes == 0) view.valueOffset = end;
  if (view.valueOffset > end || view.valueBytes > end - view.valueOffset) return false;
  if (view.text && view.valueBytes != 0 && word(view.valueOffset + view.valueBytes - 2) != 0) return false;
  view.childrenOffset = align4(view.valueOffset + view.valueBytes);
  return true;
}

// Offsets of the children of a read node; false when one does not fit its parent.
inline bool readChildren(std::string_view bytes, const View& parent, std::vector<View>& children) {
  const std::size_t end = parent.offset + parent.length;
  children.clear();
  for (std::size_t at = parent.childrenOffset; at < end;) {
    View child;
    if (!readNode(bytes, at, end, child)) return false;
    children.push_back(child);
    at = align4(child.offset + child.length);
  }
  return true;
}

}  // namespace standin::version
