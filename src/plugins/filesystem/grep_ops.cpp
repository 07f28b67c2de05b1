#include "plugins/filesystem/grep_ops.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "plugins/filesystem/answer_size.hpp"
#include "plugins/filesystem/grep_file.hpp"
#include "plugins/filesystem/grep_pattern.hpp"
#include "plugins/filesystem/walk/walker.hpp"
#include "util/utf8.hpp"

namespace relay::plugins::filesystem {

namespace fs = std::filesystem;

bool include_selects(std::string_view include, std::string_view name) {
  if (include.empty()) return false;
  if (include == "*") return true;
  if (include.front() == '*') return name.ends_with(include.substr(1));
  if (include.back() == '*') return name.starts_with(include.substr(0, include.size() - 1));
  return name == include;
}

FsResult<GrepResponse> grep_operation(const config::Config& config, std::string_view mount_name,
                                      const GrepRequest& req, const http::AnswerRoom& room) {
  if (req.pattern.empty()) return std::unexpected(FilesystemError::bad_request("pattern is required"));
  if (req.context_lines > kGrepMaxContextLines)
    return std::unexpected(FilesystemError::bad_request("context_lines exceeds limit"));
  auto mount = mount_from_config(config, mount_name);
  if (!mount) return std::unexpected(std::move(mount.error()));
  auto resolved = resolve_existing(*mount, req.path, true);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto target = mount_target(*resolved);
  if (!target) return std::unexpected(FilesystemError::internal("grep traversal failed"));
  auto pattern = GrepPattern::compile(req.pattern, req.case_sensitive);
  if (!pattern) return std::unexpected(FilesystemError::bad_request("invalid grep pattern"));
  const std::uint32_t limit = req.max_matches ? std::min(*req.max_matches, kGrepMaxMatches) : kGrepDefaultMatches;
  // A limit of 0 still lets the first match through, and then stops.
  const std::size_t cap = std::max<std::size_t>(limit, 1);

  GrepResponse out{mount->name, relative_string(resolved->relative), {}, false};
  GrowingAnswer answer(room, frame_bytes(out.mount, out.path));
  GrepFileSearcher searcher(*pattern);
  std::vector<GrepLine> lines;
  std::optional<FilesystemError> failure;

  walk::WalkOptions options;
  options.include_hidden = true;
  auto walked = walk::walk_beneath(target->root, target->names, options, [&](const walk::WalkEntry& entry) {
    if (entry.type != walk::EntryType::file) return true;
    if (req.include && !include_selects(*req.include, util::utf8_lossy(entry.path.filename().native()))) return true;
    lines.clear();
    // Opened through the directory it was listed in; a link there is never followed.
    const FileSearch search = searcher.search_at(entry.dir, std::string(entry.name), cap - out.matches.size(), lines);
    if (search == FileSearch::unopened) {
      failure = shortage_or(mount->name, searcher.unopened_code(), {});
      return false;
    }
    if (search != FileSearch::searched) return true;
    if (lines.empty()) return true;
    auto relative = below_root(entry.path, mount->root);
    if (!relative) {
      failure = FilesystemError::bad_request("path escapes mount");
      return false;
    }
    const std::string path = relative_string(fs::path(*relative));
    for (auto& line : lines) {
      out.matches.push_back({path, line.line_number, std::move(line.line)});
      if (!answer.add(held_bytes(out.matches.back()))) {
        failure = FilesystemError::no_room();
        return false;
      }
    }
    if (out.matches.size() >= cap) {
      out.truncated = true;
      return false;
    }
    return true;
  });
  if (failure) return std::unexpected(std::move(*failure));
  if (!walked)
    return std::unexpected(
        shortage_or(mount->name, walked.error(), FilesystemError::internal("grep traversal failed")));
  return out;
}

}  // namespace relay::plugins::filesystem
