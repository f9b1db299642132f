/*
 * Parses template text once into a tree of nodes and renders that tree many times against a map of
 * named values. Parser walks the text, turning literal runs into text nodes and each "{{...}}"
 * action into a value node, which must name one of five escapings, or into a conditional;
 * parse_list and parse_if call each other, so conditionals nest. Template::parse keeps the
 * finished tree behind a shared pointer to const, so copies of a Template share one tree that
 * cannot change. Rendering walks the tree, looks each name up, turns the value into text, escapes
 * it and hands each piece to the sink, stopping at the sink's first error.
 */
#include "http/templates.hpp"

#include <cstdio>
#include <optional>

namespace vd::http {

// One member for each escaping name accepted by escape_by_name.
enum class Escape { kHtml, kJs, kUrl, kQuery, kJson };

// A kText node holds literal text. A kValue node holds a name and its escaping. A kIf node holds a
// name, a negate flag and two branches; `otherwise` stays empty when there is no {{else}}.
struct Template::Node {
  enum class Kind { kText, kValue, kIf } kind = Kind::kText;
  std::string text;  // kText: the text; kValue, kIf: the name
  Escape escape = Escape::kHtml;
  // Set by "{{if not Name}}"; flips which branch is rendered.
  bool negate = false;
  std::vector<Node> then;
  std::vector<Node> otherwise;
};

namespace {

using Node = Template::Node;

// Every parse error carries invalid_argument and a "template: " prefix.
Error template_error(std::string text) {
  return Error(std::make_error_code(std::errc::invalid_argument), "template: " + std::move(text));
}

// Strips only spaces and tabs. An action such as "{{\nName | html}}" keeps its line feed and then
// fails valid_name.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Accepts only ASCII letters, digits, '_' and '.', and rejects an empty name, so "{{ | html}}"
// does not parse.
bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::optional<Escape> escape_by_name(std::string_view name) {
  if (name == "html") return Escape::kHtml;
  if (name == "js") return Escape::kJs;
  if (name == "url") return Escape::kUrl;
  if (name == "query") return Escape::kQuery;
  if (name == "json") return Escape::kJson;
  return std::nullopt;
}

// Writes `c` as uppercase hex padded to `digits` places after `prefix`; a space with "%" and 2
// gives "%20", and byte 0xE9 gives "%E9".
void append_hex(std::string& out, unsigned char c, const char* prefix, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*X", prefix, digits, c);
  out += buf;
}

void append_u(std::string& out, unsigned c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", c);
  out += buf;
}

// Recursive-descent parser over the "{{...}}" actions; `stop` tells which keywords end the list.
class Parser {
 public:
  explicit Parser(std::string_view text) : rest_(text) {}

  // Consumes rest_ up to the end of the text, or, when `inside_if` is set, up to an {{end}} or
  // {{else}}, whose keyword goes into *ended_by. At top level `ended_by` is null, but it is never
  // written there, because end and else fail first.
  Result<std::vector<Node>> parse_list(bool inside_if, std::string* ended_by) {
    std::vector<Node> nodes;
    for (;;) {
      std::size_t open = rest_.find("{{");
      // Text before the next action becomes a text node; an action right at the front of rest_
      // adds none.
      if (open != 0) {
        Node text;
        text.text = std::string(rest_.substr(0, open));
        nodes.push_back(std::move(text));
        // With no action left, the rest is the final text. Inside a conditional this means the
        // closing {{end}} never came.
        if (open == std::string_view::npos) {
          rest_ = {};
          if (inside_if) return fail(template_error("unexpected end: missing {{end}}"));
          return nodes;
        }
        rest_.remove_prefix(open);
      }
      // rest_ now starts with "{{". For rest_ "{{a|html}}x", close is 8, the action is "a|html"
      // and rest_ becomes "x".
      std::size_t close = rest_.find("}}");
      if (close == std::string_view::npos) return fail(template_error("unclosed action"));
      std::string_view action = trim(rest_.substr(2, close - 2));
      rest_.remove_prefix(close + 2);

      // The keyword goes back to parse_if, which decides whether an else or an end may stand here.
      if (action == "end" || action == "else") {
        if (!inside_if) return fail(template_error("unexpected {{" + std::string(action) + "}}"));
        *ended_by = std::string(action);
        return nodes;
      }
      // Only "if" followed by a space starts a conditional. "if" followed by a tab falls through
      // to value parsing and fails for lacking an escaping.
      if (action.starts_with("if ")) {
        auto node = parse_if(trim(action.substr(3)));
        if (!node) return fail(node.error());
        nodes.push_back(std::move(*node));
        continue;
      }
      // Splits at the first bar, so "a|html|js" leaves "html|js" as the escaping name, which is
      // unknown.
      std::size_t bar = action.find('|');
      if (bar == std::string_view::npos) {
        return fail(template_error("{{" + std::string(action) + "}} names no escaping"));
      }
      std::string_view name = trim(action.substr(0, bar));
      std::string_view escape_name = trim(action.substr(bar + 1));
      auto escape = escape_by_name(escape_name);
      // The name is checked before the escaping, so an action that is wrong in both reports the
      // bad name.
      if (!valid_name(name))
        return fail(template_error("bad name in {{" + std::string(action) + "}}"));
      if (!escape)
        return fail(template_error("unknown escaping \"" + std::string(escape_name) + "\""));
      Node value;
      value.kind = Node::Kind::kValue;
      value.text = std::string(name);
      value.escape = *escape;
      nodes.push_back(std::move(value));
    }
  }

 private:
  // Each nested conditional has its own `ended_by`, so an inner {{end}} closes only the inner
  // list.
  Result<Node> parse_if(std::string_view condition) {
    Node node;
    node.kind = Node::Kind::kIf;
    if (condition.starts_with("not ")) {
      node.negate = true;
      condition = trim(condition.substr(4));
    }
    if (!valid_name(condition))
      return fail(template_error("bad condition \"" + std::string(condition) + "\""));
    node.text = std::string(condition);
    std::string ended_by;
    auto then = parse_list(true, &ended_by);
    if (!then) return fail(then.error());
    node.then = std::move(*then);
    if (ended_by == "else") {
      auto otherwise = parse_list(true, &ended_by);
      if (!otherwise) return fail(otherwise.error());
      // In "{{if a}}x{{else}}y{{else}}z{{end}}" the second list ends at the second else, which is
      // refused here.
      if (ended_by != "end") return fail(template_error("{{else}} after {{else}}"));
      node.otherwise = std::move(*otherwise);
    }
    return node;
  }

  // Points into the caller's text only while parsing; nodes copy their text into strings, so a
  // parsed Template does not depend on that text.
  std::string_view rest_;
};

// TemplateData compares with std::less<>, so a string_view is looked up without building a string.
const TemplateValue* find(const TemplateData& data, std::string_view name) {
  auto it = data.find(name);
  return it == data.end() ? nullptr : &it->second;
}

// A missing name gives "", a boolean gives "true" or "false", and a number gives its decimal form,
// so -5 renders as "-5".
std::string value_text(const TemplateValue* value) {
  if (value == nullptr) return {};
  if (auto* s = std::get_if<std::string>(value)) return *s;
  if (auto* b = std::get_if<bool>(value)) return *b ? "true" : "false";
  return std::to_string(std::get<std::int64_t>(*value));
}

// A string is true when it is non-empty, so the text "false" counts as true; a number is true when
// it is not 0.
bool truthy(const TemplateValue* value) {
  if (value == nullptr) return false;
  if (auto* s = std::get_if<std::string>(value)) return !s->empty();
  if (auto* b = std::get_if<bool>(value)) return *b;
  return std::get<std::int64_t>(*value) != 0;
}

std::string escape_value(Escape escape, std::string_view s) {
  switch (escape) {
    case Escape::kHtml:
      return escape_html(s);
    case Escape::kJs:
      return escape_js_string(s);
    case Escape::kUrl:
      return escape_url(s);
    case Escape::kQuery:
      return escape_query(s);
    case Escape::kJson:
      return escape_json_in_script(s);
  }
  // Reached only for a value outside the enum.
  return {};
}

// Renders depth-first. An error from the sink inside a conditional's branch stops the outer loop
// as well.
Error render_nodes(const std::vector<Node>& nodes, const TemplateData& data,
                   const TemplateSink& out) {
  for (const Node& node : nodes) {
    Error err;
    switch (node.kind) {
      case Node::Kind::kText:
        err = out(node.text);
        break;
      case Node::Kind::kValue:
        err = out(escape_value(node.escape, value_text(find(data, node.text))));
        break;
      case Node::Kind::kIf:
        err = render_nodes(
            truthy(find(data, node.text)) != node.negate ? node.then : node.otherwise, data, out);
        break;
    }
    if (err) return err;
  }
  return {};
}

}  // namespace

Result<Template> Template::parse(std::string_view text) {
  Parser parser(text);
  auto nodes = parser.parse_list(false, nullptr);
  if (!nodes) return fail(nodes.error());
  Template t;
  // Shared and const: copying a Template copies only the pointer.
  t.nodes_ = std::make_shared<const std::vector<Node>>(std::move(*nodes));
  return t;
}

Error Template::render(const TemplateData& data, const TemplateSink& out) const {
  // A default-made Template has no tree and renders nothing, without an error.
  if (!nodes_) return {};
  return render_nodes(*nodes_, data, out);
}

std::string Template::render_to_string(const TemplateData& data) const {
  std::string result;
  (void)render(data, [&](std::string_view s) {
    result.append(s);
    return Error();
  });
  return result;
}

// Quotes become numeric references, so the result also fits inside a quoted attribute. A NUL byte
// is replaced rather than passed through.
std::string escape_html(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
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
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string escape_js_string(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '/':
        out += "\\/";
        continue;
      case '"':
      case '&':
      case '\'':
      case '+':
      case '<':
      case '>':
      case '`':
        append_u(out, c);
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      append_u(out, c);
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 end a line inside a script string.
      append_u(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
      // Skips the two continuation bytes already written as one escape.
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// A colon with no '/' before it marks a scheme, which is compared in lowercase. "JavaScript:x" is
// refused as a whole, while "/a:b" is never checked.
std::string escape_url(std::string_view s) {
  std::size_t colon = s.find(':');
  if (colon != std::string_view::npos && s.substr(0, colon).find('/') == std::string_view::npos) {
    std::string scheme(s.substr(0, colon));
    for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (scheme != "http" && scheme != "https" && scheme != "mailto") return "#ZgotmplZ";
  }
  std::string normalized;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~!#$&*+,/:;=?@[]%").find(ch) != std::string_view::npos;
    if (keep) {
      normalized.push_back(ch);
    } else {
      append_hex(normalized, c, "%", 2);
    }
  }
  // HTML-escaped last because the URL stands in an attribute, so "a&b" comes out as "a&amp;b".
  return escape_html(normalized);
}

// Keeps only unreserved characters: '/' becomes "%2F" and a space becomes "%20", never '+'.
std::string escape_query(std::string_view s) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~';
    if (keep) {
      out.push_back(ch);
    } else {
      append_hex(out, c, "%", 2);
    }
  }
  return out;
}

std::string escape_json_in_script(std::string_view json) {
  // These characters can only stand inside JSON strings, where the \u forms mean the same.
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (c == '<' || c == '>' || c == '&') {
      append_u(out, static_cast<unsigned char>(c));
    } else if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < json.size() &&
               static_cast<unsigned char>(json[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(json[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(json[i + 2]) == 0xA9)) {
      append_u(out, static_cast<unsigned char>(json[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
      // Skips the two continuation bytes of the separator.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace vd::http
