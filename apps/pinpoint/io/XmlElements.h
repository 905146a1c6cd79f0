#pragma once
// A small reader for the XML that microscopes embed in their files (OME-XML in a TIFF's
// ImageDescription): elements with their attributes and children. Text content, comments,
// processing instructions and DOCTYPEs are skipped; namespace prefixes are dropped from names.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace pinpoint::cli {

struct XmlElement {
  std::string name;  // without its namespace prefix
  std::vector<std::pair<std::string, std::string>> attributes;  // entities decoded
  std::vector<XmlElement> children;

  // The attribute's value, or nullptr when the element has none of that name.
  const std::string* Attribute(const std::string& key) const;
  // Children (direct) of that name, in document order.
  std::vector<const XmlElement*> Children(const std::string& childName) const;
  const XmlElement* Child(const std::string& childName) const;  // the first, or nullptr
};

class XmlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The document's root element; throws XmlError (with the byte offset) on text that is not
// well-formed.
XmlElement ParseXml(const std::string& text);

}  // namespace pinpoint::cli
