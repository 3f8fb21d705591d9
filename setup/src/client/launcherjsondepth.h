// JSON read with its nesting depth bounded at parse. The library's parser keeps its own stack
// on the heap and takes any depth, but copying, comparing and serialising a value recurse once
// per level, so a document nested far deeper than its reader expects would run the thread out
// of stack wherever it is next used. Every reader of a document from a file, a pipe or another
// process therefore parses through this bound and refuses, at its own site and with its own
// failure, a document deeper than the deepest shape it reads.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <utility>

namespace QuenfoldLauncher {

// Hands the parser's events on to `Handler`, first passing each event's depth to `check`, which
// throws to refuse. Depth is the number of containers open around an event: 0 for the start of
// the top-level value, and for a container's end the depth of its start.
template <class Handler, class Check>
class DepthBound {
 public:
  using json = nlohmann::json;

  DepthBound(Handler& handler, Check check) : handler_(handler), check_(std::move(check)) {}

  bool null() {
    check_(open_);
    return handler_.null();
  }
  bool boolean(bool v) {
    check_(open_);
    return handler_.boolean(v);
  }
  bool number_integer(json::number_integer_t v) {
    check_(open_);
    return handler_.number_integer(v);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    check_(open_);
    return handler_.number_unsigned(v);
  }
  bool number_float(json::number_float_t v, const json::string_t& text) {
    check_(open_);
    return handler_.number_float(v, text);
  }
  bool string(json::string_t& v) {
    check_(open_);
    return handler_.string(v);
  }
  bool binary(json::binary_t& v) {
    check_(open_);
    return handler_.binary(v);
  }
  bool start_object(std::size_t size) {
    check_(open_++);
    return handler_.start_object(size);
  }
  bool key(json::string_t& name) {
    check_(open_);
    return handler_.key(name);
  }
  bool end_object() {
    check_(--open_);
    return handler_.end_object();
  }
  bool start_array(std::size_t size) {
    check_(open_++);
    return handler_.start_array(size);
  }
  bool end_array() {
    check_(--open_);
    return handler_.end_array();
  }

  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& failure) {
    return handler_.parse_error(position, token, failure);
  }

 private:
  Handler& handler_;
  Check check_;
  std::size_t open_ = 0;  // containers open around the parser
};

// Parses one whole JSON document strictly (nothing after the value, no comments), as the
// library's plain parse does, with `check` given the depth of every event. A malformed document
// raises the library's parse error.
template <class Input, class Check>
nlohmann::json parseBoundedJson(Input&& input, Check check) {
  nlohmann::json root;
  nlohmann::detail::json_sax_dom_parser<nlohmann::json> builder(root);
  DepthBound bounded(builder, std::move(check));
  nlohmann::json::sax_parse(std::forward<Input>(input), &bounded, nlohmann::json::input_format_t::json,
                            /*strict=*/true, /*ignore_comments=*/false);
  return root;
}

}  // namespace QuenfoldLauncher
