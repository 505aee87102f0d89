/*
 * Builds HTML by appending to one string. Open, Close, Text and Raw each add their piece and
 * return the writer for chaining, and Element is made of the first three. No stack of open tags is
 * kept, so callers must close in the right order.
 */
#include "hub/support/html.h"

namespace ovrin::hub::support {

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the "&" of an entity just written is not escaped again.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Html& Html::Open(std::string_view tag, Attrs attrs) {
  out_ += '<';
  out_ += tag;
  for (const auto& [name, value] : attrs) {
    out_ += ' ';
    out_ += name;
    // An empty value still writes name=""; a missing one leaves the bare name.
    if (value) {
      out_ += "=\"";
      out_ += Escape(*value);
      out_ += '"';
    }
  }
  out_ += '>';
  return *this;
}

Html& Html::Close(std::string_view tag) {
  out_ += "</";
  out_ += tag;
  out_ += '>';
  return *this;
}

Html& Html::Element(std::string_view tag, Attrs attrs, std::string_view text) {
  return Open(tag, attrs).Text(text).Close(tag);
}

Html& Html::Text(std::string_view text) {
  out_ += Escape(text);
  return *this;
}

Html& Html::Raw(std::string_view markup) {
  out_ += markup;
  return *this;
}

}  // namespace ovrin::hub::support
