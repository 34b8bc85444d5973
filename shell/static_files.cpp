#include "shell/static_files.h"

#include <vector>

#include "shell/answers.h"
#include "shell/protocol.h"
#include "shell/result.h"
#include "shell/text.h"

namespace vesk {

namespace {

std::string contentTypeFor(std::string_view name) {
  auto dot = name.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : toLower(name.substr(dot));
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".ico") return "image/vnd.microsoft.icon";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

struct ByteRange {
  size_t start, length;
};

// Parses a Range header against a size: the ranges that fall inside the content (none when no
// range does), or a failure for a malformed header.
Result<std::vector<ByteRange>> parseRanges(std::string_view h, size_t size) {
  if (h.substr(0, 6) != "bytes=") return failure("invalid range");
  h.remove_prefix(6);
  auto number = [](std::string_view s, unsigned long long& v) {
    if (s.empty() || s.size() > 19) return false;
    v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return true;
  };
  std::vector<ByteRange> out;
  while (!h.empty()) {
    size_t comma = h.find(',');
    std::string_view spec = trimBlanks(h.substr(0, comma));
    h = comma == std::string_view::npos ? std::string_view() : h.substr(comma + 1);
    if (spec.empty()) continue;
    size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return failure("invalid range");
    std::string_view a = trimBlanks(spec.substr(0, dash)), b = trimBlanks(spec.substr(dash + 1));
    unsigned long long s = 0, e = 0;
    if (a.empty()) {
      if (!number(b, e)) return failure("invalid range");
      if (e > size) e = size;
      out.push_back({size - static_cast<size_t>(e), static_cast<size_t>(e)});
      continue;
    }
    if (!number(a, s)) return failure("invalid range");
    if (s >= size) continue;
    size_t end = size - 1;
    if (!b.empty()) {
      if (!number(b, e) || s > e) return failure("invalid range");
      if (e < end) end = static_cast<size_t>(e);
    }
    out.push_back({static_cast<size_t>(s), end - static_cast<size_t>(s) + 1});
  }
  return out;
}

void serveContent(const Request& req, Response& res, std::string_view name, std::string_view data) {
  res.setHeader("Content-Type", contentTypeFor(name));
  res.setHeader("Accept-Ranges", "bytes");
  res.status = 200;
  res.staticBody = data;
  std::string_view range = req.header("Range");
  // No validators exist for embedded files, so an If-Range never matches.
  if (range.empty() || !req.header("If-Range").empty() || (req.method != "GET" && req.method != "HEAD")) return;
  auto parsed = parseRanges(range, data.size());
  if (!parsed) {
    res.staticBody = {};
    writePlainError(res, 416, parsed.error());
    return;
  }
  const std::vector<ByteRange>& ranges = *parsed;
  if (ranges.empty()) {
    res.staticBody = {};
    res.setHeader("Content-Range", "bytes */" + std::to_string(data.size()));
    writePlainError(res, 416, "invalid range: failed to overlap");
    return;
  }
  size_t total = 0;
  for (const auto& r : ranges) total += r.length;
  // Several ranges, or ranges adding up past the content, are answered with the whole file.
  if (ranges.size() != 1 || total > data.size()) return;
  const ByteRange& r = ranges[0];
  res.status = 206;
  res.setHeader("Content-Range", "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) +
                                     "/" + std::to_string(data.size()));
  res.staticBody = data.substr(r.start, r.length);
}

}  // namespace

namespace {

// The page folder's answers. A page shown inside another site's frame could be dressed up to make
// its buttons be clicked unseen, so no page may be framed at all.
void serveFolder(const AssetTree& folder, const Request& req, Response& res);

}  // namespace

Handler fileServer(AssetTree folder) {
  return [folder = std::move(folder)](const Request& req, Response& res) {
    serveFolder(folder, req, res);
    res.setHeader("X-Frame-Options", "DENY");
    res.setHeader("Content-Security-Policy", "frame-ancestors 'none'");
  };
}

namespace {

void serveFolder(const AssetTree& folder, const Request& req, Response& res) {
  {
    std::string upath = req.path;
    if (upath.empty() || upath[0] != '/') upath.insert(0, "/");
    static const std::string_view kIndex = "/index.html";
    if (upath.size() >= kIndex.size() && upath.compare(upath.size() - kIndex.size(), kIndex.size(), kIndex) == 0) {
      writeRedirect(req, res, "./", 301);
      return;
    }
    std::string name = cleanSlashPath(upath);  // rooted, so never climbs out
    std::string rel = name == "/" ? "" : name.substr(1);
    if (folder.isDir(rel)) {
      if (upath.back() != '/') {
        auto slash = upath.rfind('/');
        writeRedirect(req, res, escapeLocationPath(upath.substr(slash + 1)) + "/", 301);
        return;
      }
      std::string index = rel.empty() ? "index.html" : rel + "/index.html";
      if (auto data = folder.read(index)) {
        serveContent(req, res, index, *data);
        return;
      }
      writeNotFound(res);
      return;
    }
    auto data = folder.read(rel);
    if (!data) {
      writeNotFound(res);
      return;
    }
    if (upath.back() == '/') {
      auto slash = rel.rfind('/');
      writeRedirect(req, res, "../" + escapeLocationPath(slash == std::string::npos ? rel : rel.substr(slash + 1)), 301);
      return;
    }
    serveContent(req, res, rel, *data);
  }
}

}  // namespace

void registerHealth(Router& router, std::string role) {
  router.handle(std::string(protocol::kHealth), [role = std::move(role)](const Request&, Response& res) { writeHealth(res, role); });
}

void registerSharedFiles(Router& router, const AssetTree& tree) {
  auto asset = [&tree](std::string path, std::string type) {
    auto data = tree.read(path);
    return [data, type](const Request&, Response& res) {
      if (!data) {
        writeNotFound(res);
        return;
      }
      res.status = 200;
      res.setHeader("Content-Type", type);
      res.setHeader("Cache-Control", "no-store");
      res.staticBody = *data;
    };
  };
  router.handle("/icon.png", asset("web/icon.png", "image/png"));
  router.handle("/shared.css", asset("web/shared.css", "text/css; charset=utf-8"));
}

Status registerPages(Router& router, const AssetTree& tree, std::string_view pageFolder) {
  auto page = tree.sub(pageFolder);
  if (!page) return failure(page.error());
  router.handle("/", fileServer(std::move(*page)));
  return {};
}

Status registerShared(Router& router, std::string role, const AssetTree& tree, std::string_view pageFolder) {
  // The page folder is checked first, so that a missing one adds no route at all.
  auto page = tree.sub(pageFolder);
  if (!page) return failure(page.error());
  registerHealth(router, std::move(role));
  registerSharedFiles(router, tree);
  router.handle("/", fileServer(std::move(*page)));
  return {};
}

}  // namespace vesk
