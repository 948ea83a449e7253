/*
 * Converts the guide's Markdown into a complete HTML page. renderLLMSHTML puts the page frame
 * around the output of markdownToHTML, which parses into a cmark tree, replaces HTML nodes with
 * text, collects heading ids from the tree, renders, and then writes the ids into the rendered
 * string. That order matters: the ids are matched to the heading tags purely by sequence, so tree
 * and output must hold the same headings. The title comes from the Markdown source, not from the
 * tree.
 */
#include <cstdlib>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include "base/text/strings.h"
#include "internal/server/http/guide.h"

namespace internal::server::http {
namespace {

// The four GitHub extensions of the guide's converter. Their tag filter is
// not among them: raw HTML never reaches the renderer at all.
constexpr const char* kGuideExtensions[] = {"table", "strikethrough", "autolink", "tasklist"};

// No CMARK_OPT_UNSAFE: the renderer's URL filter empties javascript:,
// vbscript:, file: and data: links, which plug-in descriptions could carry
// onto the API's own origin.
constexpr int kGuideOptions = CMARK_OPT_DEFAULT | CMARK_OPT_VALIDATE_UTF8;

// The pointers come from the cmark registry and are not freed here. complete turns false when a
// name is not found, and markdownToHTML then returns an error instead of rendering with fewer
// extensions.
struct guideExtensions {
  std::vector<cmark_syntax_extension*> list;
  bool complete = true;
};

const guideExtensions& extensions() {
  // A local static is initialized once even when several threads arrive together, so the lookup
  // runs a single time.
  static const guideExtensions e = [] {
    // Lookup by name finds only registered extensions, so this has to come first.
    cmark_gfm_core_extensions_ensure_registered();
    guideExtensions e;
    for (const char* name : kGuideExtensions) {
      cmark_syntax_extension* ext = cmark_find_syntax_extension(name);
      if (!ext) {
        e.complete = false;
        continue;
      }
      e.list.push_back(ext);
    }
    return e;
  }();
  return e;
}

struct parserDeleter {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct nodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};

// The parent owns the new node once it is appended, so the caller frees nothing.
void appendText(cmark_node* parent, const char* literal) {
  cmark_node* text = cmark_node_new(CMARK_NODE_TEXT);
  cmark_node_set_literal(text, literal ? literal : "");
  cmark_node_append_child(parent, text);
}

// Markup written in the Markdown shows as text: an HTML block becomes a
// paragraph of its text, inline HTML plain text.
void htmlToText(cmark_node* root) {
  // Nodes are collected first and replaced after the walk, because changing the tree under a
  // running iterator could leave it on a freed node.
  std::vector<cmark_node*> found;
  cmark_iter* it = cmark_iter_new(root);
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    cmark_node* n = cmark_iter_get_node(it);
    auto type = cmark_node_get_type(n);
    if (ev == CMARK_EVENT_ENTER && (type == CMARK_NODE_HTML_BLOCK || type == CMARK_NODE_HTML_INLINE)) {
      found.push_back(n);
    }
  }
  cmark_iter_free(it);
  for (cmark_node* n : found) {
    const char* literal = cmark_node_get_literal(n);
    cmark_node* repl;
    // The replacement must fit the same place in the tree: a block needs a block, so its text is
    // wrapped in a paragraph, while inline HTML can become a text node directly.
    if (cmark_node_get_type(n) == CMARK_NODE_HTML_BLOCK) {
      std::string text = literal ? literal : "";
      while (!text.empty() && text.back() == '\n') text.pop_back();
      repl = cmark_node_new(CMARK_NODE_PARAGRAPH);
      appendText(repl, text.c_str());
    } else {
      repl = cmark_node_new(CMARK_NODE_TEXT);
      cmark_node_set_literal(repl, literal ? literal : "");
    }
    // Replacing only unlinks the old node, so it is freed separately. Its literal was copied into
    // the new node before that.
    cmark_node_replace(n, repl);
    cmark_node_free(n);
  }
}

// Collects the visible text below a node, descending into emphasis, links and other containers;
// line breaks count as spaces so that words do not run together.
void headingText(cmark_node* n, std::string& out) {
  for (cmark_node* c = cmark_node_first_child(n); c; c = cmark_node_next(c)) {
    auto type = cmark_node_get_type(c);
    if (type == CMARK_NODE_TEXT || type == CMARK_NODE_CODE) {
      if (const char* l = cmark_node_get_literal(c)) out += l;
    } else if (type == CMARK_NODE_SOFTBREAK || type == CMARK_NODE_LINEBREAK) {
      out += ' ';
    } else {
      headingText(c, out);
    }
  }
}

// A heading's id: its text in lower case, letters, digits, "-" and "_" kept
// (bytes of other scripts too), spaces turned into "-", everything else
// dropped; a repeat gets "-1", "-2", ... appended.
std::string headingID(const std::string& text, std::set<std::string>& used) {
  // "What's New?" becomes "whats-new": the apostrophe and the question mark are dropped, the space
  // turns into a hyphen.
  std::string id;
  for (unsigned char c : text) {
    if (c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '_') {
      id += char(c);
    } else if (c >= 'A' && c <= 'Z') {
      id += char(c - 'A' + 'a');
    } else if (c == ' ') {
      id += '-';
    }
  }
  // A heading of nothing but dropped characters would otherwise have an empty id.
  if (id.empty()) id = "heading";
  std::string candidate = id;
  // Suffixed ids are stored too, so they cannot be handed out twice: after two "Setup" headings, a
  // heading "Setup 1" finds "setup-1" taken and gets "setup-1-1".
  for (int n = 1; used.contains(candidate); n++) candidate = id + "-" + std::to_string(n);
  used.insert(candidate);
  return candidate;
}

// Returns level and id for each heading in document order, the order addHeadingIDs relies on.
std::vector<std::pair<int, std::string>> headings(cmark_node* root) {
  std::vector<std::pair<int, std::string>> out;
  std::set<std::string> used;
  cmark_iter* it = cmark_iter_new(root);
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    cmark_node* n = cmark_iter_get_node(it);
    // Headings are containers and are also visited on exit; without the enter test each would be
    // listed twice.
    if (ev == CMARK_EVENT_ENTER && cmark_node_get_type(n) == CMARK_NODE_HEADING) {
      std::string text;
      headingText(n, text);
      out.emplace_back(cmark_node_get_heading_level(n), headingID(std::string(base::TrimSpace(text)), used));
    }
  }
  cmark_iter_free(it);
  return out;
}

// Raw HTML never reaches the renderer, so every "<hN>" in its output opens a
// heading, in document order.
std::string addHeadingIDs(std::string html, const std::vector<std::pair<int, std::string>>& ids) {
  std::string out;
  out.reserve(html.size() + ids.size() * 24);
  size_t pos = 0, next = 0;
  while (next < ids.size()) {
    std::string tag = "<h" + std::to_string(ids[next].first) + ">";
    // The search goes on from the end of the previous match, so two headings of the same level get
    // their own ids. If a tag is not found, the rest of the text is copied unchanged.
    size_t at = html.find(tag, pos);
    if (at == std::string::npos) break;
    out.append(html, pos, at - pos);
    out += "<h" + std::to_string(ids[next].first) + " id=\"" + ids[next].second + "\">";
    pos = at + tag.size();
    next++;
  }
  out.append(html, pos);
  return out;
}

// Works character by character, so the "&" of an entity just written is not escaped again.
std::string escapeHTML(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Placed inside the page's style element, so the page needs no separate stylesheet.
constexpr std::string_view kPageStyle = R"(:root { color-scheme: light dark; }
body { font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Helvetica, Arial, sans-serif; line-height: 1.55; max-width: 56rem; margin: 2rem auto; padding: 0 1rem; }
code, pre { font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; }
code { padding: 0.1em 0.3em; border-radius: 0.25rem; background: rgba(127,127,127,0.15); }
pre { padding: 0.75rem 1rem; border-radius: 0.5rem; overflow-x: auto; background: rgba(127,127,127,0.12); }
pre code { padding: 0; background: transparent; }
h1, h2, h3, h4 { line-height: 1.25; }
h1 { border-bottom: 1px solid rgba(127,127,127,0.3); padding-bottom: 0.3em; }
a { color: #2a7ae2; }
)";

base::Result<std::string> markdownToHTML(std::string_view markdown) {
  const auto& ext = extensions();
  if (!ext.complete) return base::Unexpected(base::Errorf("a GitHub extension of the Markdown library is missing"));
  std::unique_ptr<cmark_parser, parserDeleter> parser(cmark_parser_new(kGuideOptions));
  if (!parser) return base::Unexpected(base::Errorf("making the Markdown parser failed"));
  // Extensions must be attached before any text is fed, or their syntax is parsed as ordinary
  // Markdown.
  for (cmark_syntax_extension* e : ext.list) {
    if (!cmark_parser_attach_syntax_extension(parser.get(), e)) {
      return base::Unexpected(base::Errorf("attaching a Markdown extension failed"));
    }
  }
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  // Declared after the parser and therefore freed before it.
  std::unique_ptr<cmark_node, nodeDeleter> doc(cmark_parser_finish(parser.get()));
  if (!doc) return base::Unexpected(base::Errorf("parsing the Markdown failed"));
  // Must run before the ids are taken and the page is rendered: markup inside a heading then
  // counts as text in both.
  htmlToText(doc.get());
  auto ids = headings(doc.get());
  // The renderer gets the parser's extension list as well, since nodes such as tables are rendered
  // by their extensions.
  char* html = cmark_render_html(doc.get(), kGuideOptions, cmark_parser_get_syntax_extensions(parser.get()));
  if (!html) return base::Unexpected(base::Errorf("rendering the HTML failed"));
  std::string out(html);
  // cmark hands over a buffer from its default allocator, which the caller has to release with
  // free.
  free(html);
  return addHeadingIDs(std::move(out), ids);
}

}  // namespace

// Takes the first line that starts with "# " after trimming; "## " does not match. The scan looks
// at lines only and knows nothing of code blocks.
std::string extractLLMSTitle(std::string_view markdown) {
  while (!markdown.empty()) {
    size_t nl = markdown.find('\n');
    // Without a further newline nl is npos, and substr then takes the whole rest, so a last line
    // without a line end is still checked.
    std::string_view line = base::TrimSpace(markdown.substr(0, nl));
    if (line.starts_with("# ")) return std::string(base::TrimSpace(line.substr(2)));
    if (nl == std::string_view::npos) break;
    markdown.remove_prefix(nl + 1);
  }
  return "Jov";
}

base::Result<std::string> renderLLMSHTML(std::string_view markdown) {
  auto body = markdownToHTML(markdown);
  if (!body) return base::Unexpected(base::Errorf("converting llms markdown to HTML: {}", body.error()));
  std::string page;
  // Room for the page frame and the style, to spare repeated growth; a longer page still works.
  page.reserve(body->size() + 2048);
  page += "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
          "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  // The title is raw Markdown text and needs escaping here, whereas the body below is already HTML
  // and would be broken by it.
  page += escapeHTML(extractLLMSTitle(markdown));
  page += "</title>\n<style>\n";
  page += kPageStyle;
  page += "</style>\n</head>\n<body>\n";
  page += *body;
  page += "</body>\n</html>\n";
  return page;
}

}  // namespace internal::server::http
