/*
 * Recursive-descent parser that turns a string into a tree of XmlElement values. One cursor, at_,
 * moves forward through the text; Document handles what surrounds the root, and Element parses one
 * element and calls itself for each child. The first error throws with the cursor's position, so
 * no partial tree is returned. The lookups at the end are linear, case-sensitive searches over the
 * finished tree.
 */
#include "io/XmlElements.h"

#include <cctype>
#include <cstring>

namespace pinpoint::cli {
namespace {

// Nesting deeper than this is refused (no real metadata comes close; it bounds the recursion).
constexpr int kMaxDepth = 64;

std::string LocalName(const std::string& name) {
  const size_t colon = name.find(':');
  return colon == std::string::npos ? name : name.substr(colon + 1);
}

// Holds a reference to the text, which must outlive the parser.
class Parser {
 public:
  explicit Parser(const std::string& text) : s_(text) {}

  XmlElement Document() {
    SkipMisc();
    if (!Peek('<')) Fail("no root element");
    XmlElement root = Element(0);
    SkipMisc();
    if (at_ != s_.size()) Fail("text after the root element");
    return root;
  }

 private:
  [[noreturn]] void Fail(const std::string& what) const {
    throw XmlError("XML " + what + " at byte " + std::to_string(at_));
  }
  bool Peek(char c) const { return at_ < s_.size() && s_[at_] == c; }
  // Relies on at_ never passing s_.size(), since compare throws beyond it; exactly at the end it
  // simply finds no match.
  bool StartsWith(const char* prefix) const { return s_.compare(at_, std::strlen(prefix), prefix) == 0; }
  void SkipSpace() {
    while (at_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[at_]))) ++at_;
  }
  void SkipPast(const char* end) {
    const size_t found = s_.find(end, at_);
    if (found == std::string::npos) Fail(std::string("missing '") + end + "'");
    at_ = found + std::strlen(end);
  }
  // Whitespace, comments, processing instructions and DOCTYPEs between elements.
  void SkipMisc() {
    for (;;) {
      SkipSpace();
      if (StartsWith("<?")) SkipPast("?>");
      else if (StartsWith("<!--")) SkipPast("-->");
      else if (StartsWith("<!DOCTYPE")) SkipPast(">");
      else return;
    }
  }
  std::string Name() {
    const size_t start = at_;
    while (at_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[at_])) ||
                               std::strchr(":_-.", s_[at_])))
      ++at_;
    if (at_ == start) Fail("expected a name");
    return s_.substr(start, at_ - start);
  }
  // Decodes in a single pass and never rescans its output, so "&amp;lt;" becomes "&lt;" and not
  // "<". An entity outside the table, such as "&#181;", is copied unchanged.
  std::string Decoded(const std::string& raw) const {
    static const std::pair<const char*, char> kEntities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      bool replaced = false;
      if (raw[i] == '&')
        for (const auto& [entity, c] : kEntities)
          if (raw.compare(i, std::strlen(entity), entity) == 0) {
            // Stops on the entity's last character because the loop's ++i steps past it: in
            // "a&lt;b", i goes from 1 to 4, then to 5 at 'b'.
            out += c, i += std::strlen(entity) - 1, replaced = true;
            break;
          }
      if (!replaced) out += raw[i];
    }
    return out;
  }

  // Expects the cursor on '<' and leaves it just past the element's end. The root has depth 0, so
  // 65 nested levels pass and the 66th is refused.
  XmlElement Element(int depth) {
    if (depth > kMaxDepth) Fail("nested too deeply");
    ++at_;  // '<'
    XmlElement element;
    // Kept with its prefix because the closing tag must repeat it exactly, while the stored name
    // drops it.
    const std::string qualified = Name();
    element.name = LocalName(qualified);
    // Each round reads one attribute or leaves at the end of the tag; at the end of the text
    // Name() fails, so the loop cannot spin.
    for (;;) {
      SkipSpace();
      if (StartsWith("/>")) {
        at_ += 2;
        return element;
      }
      if (Peek('>')) break;
      std::string key = LocalName(Name());
      SkipSpace();
      if (!Peek('=')) Fail("expected '=' after attribute " + key);
      ++at_;
      SkipSpace();
      if (!Peek('"') && !Peek('\'')) Fail("expected a quoted value for attribute " + key);
      // Only the same quote character ends the value, so "it's" is read whole.
      const char quote = s_[at_++];
      const size_t end = s_.find(quote, at_);
      if (end == std::string::npos) Fail("unterminated value of attribute " + key);
      element.attributes.emplace_back(std::move(key), Decoded(s_.substr(at_, end - at_)));
      at_ = end + 1;
    }
    ++at_;  // '>'
    for (;;) {
      // Jumping to the next '<' is what drops text content.
      const size_t tag = s_.find('<', at_);
      if (tag == std::string::npos) Fail("element " + qualified + " is not closed");
      at_ = tag;
      if (StartsWith("</")) {
        at_ += 2;
        if (Name() != qualified) Fail("element " + qualified + " closed by another name");
        SkipSpace();
        if (!Peek('>')) Fail("expected '>'");
        ++at_;
        return element;
      }
      // Comments and CDATA are skipped whole so that a '<' inside them is not taken for a child
      // element.
      if (StartsWith("<!--")) SkipPast("-->");
      else if (StartsWith("<![CDATA[")) SkipPast("]]>");
      else if (StartsWith("<?")) SkipPast("?>");
      else element.children.push_back(Element(depth + 1));
    }
  }

  const std::string& s_;
  size_t at_ = 0;
};

}  // namespace

// The first match wins when a name repeats, which can happen once prefixes are dropped. The
// pointer refers into this element and is valid only while its attributes are unchanged.
const std::string* XmlElement::Attribute(const std::string& key) const {
  for (const auto& [k, v] : attributes)
    if (k == key) return &v;
  return nullptr;
}

// The pointers refer into this element's children, so the tree must outlive them and stay
// unmodified.
std::vector<const XmlElement*> XmlElement::Children(const std::string& childName) const {
  std::vector<const XmlElement*> found;
  for (const XmlElement& c : children)
    if (c.name == childName) found.push_back(&c);
  return found;
}

const XmlElement* XmlElement::Child(const std::string& childName) const {
  for (const XmlElement& c : children)
    if (c.name == childName) return &c;
  return nullptr;
}

XmlElement ParseXml(const std::string& text) { return Parser(text).Document(); }

}  // namespace pinpoint::cli
