#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// A small HTML writer for the support pages: every text and attribute value is escaped unless it
// goes through Raw(), so that markup written by hand stands out in the code.
namespace ovrin::hub::support {

// `text` escaped for HTML text and attribute values alike (& < > " ').
std::string Escape(std::string_view text);

class Html {
 public:
  // An attribute: its value escaped, or a bare name ("required") without one.
  using Attr = std::pair<std::string_view, std::optional<std::string_view>>;
  using Attrs = std::initializer_list<Attr>;

  // <tag a="v" ...>
  Html& Open(std::string_view tag, Attrs attrs = {});
  // </tag>
  Html& Close(std::string_view tag);
  // <tag a="v" ...> with no end tag (meta, link, input).
  Html& Void(std::string_view tag, Attrs attrs) { return Open(tag, attrs); }
  // <tag a="v" ...>text</tag>, the text escaped.
  Html& Element(std::string_view tag, Attrs attrs, std::string_view text);
  // Text, escaped.
  Html& Text(std::string_view text);
  // Markup of the service's own, as it stands: never a text that came from outside.
  Html& Raw(std::string_view markup);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace ovrin::hub::support
