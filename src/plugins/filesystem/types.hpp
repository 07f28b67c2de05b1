#pragma once
// The filesystem plugin's wire records and their JSON forms.
//
// Request records refuse members they do not name and members given twice,
// and also read as an array of their member values in declaration order.
// Responses are written with every member, in declaration order.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/bind.hpp"

namespace relay::plugins::filesystem {

enum class FileEncoding { utf8, base64 };
enum class FilesystemEntryKind { file, directory, symlink };

struct FilesystemEntryMeta {
  std::string path;  // relative to the mount root; empty for the root
  std::string name;  // the last component of `path`
  FilesystemEntryKind kind = FilesystemEntryKind::file;
  std::optional<std::uint64_t> size_bytes;  // files only
  bool readonly = false;
  std::optional<std::string> modified_at;  // RFC 3339, UTC, "Z"
};

struct RelayFilesystemMountInfo {
  std::string name;
  bool readonly = false;
};

struct RelayFilesystemMountsResponse {
  std::vector<RelayFilesystemMountInfo> mounts;
};

struct ListRequest {
  std::string path;
  bool recursive = false;
  bool include_hidden = false;
};

struct StatRequest {
  std::string path;
  bool follow_symlinks = false;
};

struct ReadRequest {
  std::string path;
  std::optional<FileEncoding> encoding;
  std::optional<std::uint64_t> max_bytes;
};

struct ListResponse {
  std::string mount;
  std::string path;
  std::vector<FilesystemEntryMeta> entries;
};

struct StatResponse {
  std::string mount;
  std::string path;
  FilesystemEntryMeta entry;
};

struct ReadResponse {
  std::string mount;
  std::string path;
  std::string content;
  FileEncoding encoding = FileEncoding::utf8;
  bool truncated = false;
  std::uint64_t bytes_read = 0;
  FilesystemEntryMeta entry;
};

// write, append, mkdir and edit
struct WriteRequest {
  std::string path;
  std::string content;
  std::optional<FileEncoding> encoding;  // utf8 when absent
  bool overwrite = false;
  bool create_parents = false;
};

struct AppendRequest {
  std::string path;
  std::string content;
  std::optional<FileEncoding> encoding;  // utf8 when absent
  bool create = false;
};

struct MkdirRequest {
  std::string path;
  bool create_parents = false;
};

struct WriteResponse {
  std::string mount;
  std::string path;
  std::uint64_t bytes_written = 0;
  bool created = false;
};

struct AppendResponse {
  std::string mount;
  std::string path;
  std::uint64_t bytes_written = 0;
};

struct MkdirResponse {
  std::string mount;
  std::string path;
  bool created = false;
};

struct FileEdit {
  std::string old_text;
  std::string new_text;
  bool replace_all = false;
};

struct EditRequest {
  std::string path;
  std::vector<FileEdit> edits;
};

struct AppliedEditResult {
  std::string old_text;
  std::uint64_t replacements = 0;
};

struct EditResponse {
  std::string mount;
  std::string path;
  std::vector<AppliedEditResult> applied;
  std::uint64_t bytes_written = 0;
};

// move and delete
struct MoveRequest {
  std::string from_path;
  std::string to_path;
  bool overwrite = false;
};

struct MoveResponse {
  std::string mount;
  std::string from_path;
  std::string to_path;
  bool moved = true;
};

struct DeleteRequest {
  std::string path;
  bool recursive = false;
  bool missing_ok = false;
};

struct DeleteResponse {
  std::string mount;
  std::string path;
  bool deleted = false;
};

// grep
struct GrepRequest {
  std::string path;
  std::string pattern;
  std::optional<std::string> include;
  bool case_sensitive = false;
  std::uint32_t context_lines = 0;
  std::optional<std::uint32_t> max_matches;
};

struct GrepMatch {
  std::string path;  // relative to the mount root
  std::uint64_t line_number = 0;
  std::string line;
};

struct GrepResponse {
  std::string mount;
  std::string path;
  std::vector<GrepMatch> matches;
  bool truncated = false;
};

}  // namespace relay::plugins::filesystem

namespace relay::json {

template <>
struct Binding<plugins::filesystem::FileEncoding> {
  using E = plugins::filesystem::FileEncoding;
  static constexpr std::string_view name = "FileEncoding";
  static constexpr std::array variants{Variant<E>{"utf8", E::utf8}, Variant<E>{"base64", E::base64}};
};

template <>
struct Binding<plugins::filesystem::FilesystemEntryKind> {
  using E = plugins::filesystem::FilesystemEntryKind;
  static constexpr std::string_view name = "FilesystemEntryKind";
  static constexpr std::array variants{Variant<E>{"file", E::file}, Variant<E>{"directory", E::directory},
                                       Variant<E>{"symlink", E::symlink}};
};

template <>
struct Binding<plugins::filesystem::FilesystemEntryMeta> {
  using T = plugins::filesystem::FilesystemEntryMeta;
  static constexpr std::string_view name = "FilesystemEntryMeta";
  static constexpr auto members =
      std::tuple{member("path", &T::path),           member("name", &T::name),
                 member("kind", &T::kind),           member("size_bytes", &T::size_bytes),
                 member("readonly", &T::readonly),   member("modified_at", &T::modified_at)};
};

template <>
struct Binding<plugins::filesystem::RelayFilesystemMountInfo> {
  using T = plugins::filesystem::RelayFilesystemMountInfo;
  static constexpr std::string_view name = "RelayFilesystemMountInfo";
  static constexpr auto members = std::tuple{member("name", &T::name), member("readonly", &T::readonly)};
};

template <>
struct Binding<plugins::filesystem::RelayFilesystemMountsResponse> {
  using T = plugins::filesystem::RelayFilesystemMountsResponse;
  static constexpr std::string_view name = "RelayFilesystemMountsResponse";
  static constexpr auto members = std::tuple{member("mounts", &T::mounts)};
};

template <>
struct Binding<plugins::filesystem::ListRequest> {
  using T = plugins::filesystem::ListRequest;
  static constexpr std::string_view name = "ListRequest";
  static constexpr bool deny_unknown = true;
  static constexpr auto members = std::tuple{member("path", &T::path), member("recursive", &T::recursive),
                                             member("include_hidden", &T::include_hidden)};
};

template <>
struct Binding<plugins::filesystem::StatRequest> {
  using T = plugins::filesystem::StatRequest;
  static constexpr std::string_view name = "StatRequest";
  static constexpr bool deny_unknown = true;
  static constexpr auto members =
      std::tuple{member("path", &T::path), member("follow_symlinks", &T::follow_symlinks)};
};

template <>
struct Binding<plugins::filesystem::ReadRequest> {
  using T = plugins::filesystem::ReadRequest;
  static constexpr std::string_view name = "ReadRequest";
  static constexpr bool deny_unknown = true;
  static constexpr auto members = std::tuple{required("path", &T::path), member("encoding", &T::encoding),
                                             member("max_bytes", &T::max_bytes)};
};

template <>
struct Binding<plugins::filesystem::ListResponse> {
  using T = plugins::filesystem::ListResponse;
  static constexpr std::string_view name = "ListResponse";
  static constexpr auto members =
      std::tuple{member("mount", &T::mount), member("path", &T::path), member("entries", &T::entries)};
};

template <>
struct Binding<plugins::filesystem::StatResponse> {
  using T = plugins::filesystem::StatResponse;
  static constexpr std::string_view name = "StatResponse";
  static constexpr auto members =
      std::tuple{member("mount", &T::mount), member("path", &T::path), member("entry", &T::entry)};
};

template <>
struct Binding<plugins::filesystem::ReadResponse> {
  using T = plugins::filesystem::ReadResponse;
  static constexpr std::string_view name = "ReadResponse";
  static constexpr auto members =
      std::tuple{member("mount", &T::mount),         member("path", &T::path),
                 member("content", &T::content),     member("encoding", &T::encoding),
                 member("truncated", &T::truncated), member("bytes_read", &T::bytes_read),
                 member("entry", &T::entry)};
};


// write, append, mkdir and edit
template <>
struct Binding<plugins::filesystem::WriteRequest> {
  using T = plugins::filesystem::WriteRequest;
  static constexpr std::string_view name = "WriteRequest";
  static constexpr bool deny_unknown = true;
  static constexpr auto members =
      std::tuple{required("path", &T::path),           required("content", &T::content),
                 member("encoding", &T::encoding),     member("overwrite", &T::overwrite),
                 member("create_parents", &T::create_parents)};
};

template <>
struct Binding<plugins::filesystem::AppendRequest> {
  using T = plugins::filesystem::AppendRequest;
  static constexpr std::string_view name = "AppendRequest";
  static constexpr bool deny_unknown = true;
  static constexpr auto members = std::tuple{required("path", &T::path), required("content", &T::content),
                                             member("encoding", &T::encoding), member("create", &T::create)};
};

template <>
struct Binding<plugins::filesystem::MkdirRequest> {
  using T = plugins::filesystem::MkdirRequest;
  static constexpr std::string_view name = "MkdirRequest";
  static constexpr bool deny_unknown = true;
  static constexpr auto members =
      std::tuple{required("path", &T::path), member("create_parents", &T::create_parents)};
};

template <>
struct Binding<plugins::filesystem::WriteResponse> {
  using T = plugins::filesystem::WriteResponse;
  static constexpr std::string_view name = "WriteResponse";
  static constexpr auto members = std::tuple{member("mount", &T::mount), member("path", &T::path),
                                             member("bytes_written", &T::bytes_written),
                                             member("created", &T::created)};
};

template <>
struct Binding<plugins::filesystem::AppendResponse> {
  using T = plugins::filesystem::AppendResponse;
  static constexpr std::string_view name = "AppendResponse";
  static constexpr auto members = std::tuple{member("mount", &T::mount), member("path", &T::path),
                                             member("bytes_written", &T::bytes_written)};
};

template <>
struct Binding<plugins::filesystem::MkdirResponse> {
  using T = plugins::filesystem::MkdirResponse;
  static constexpr std::string_view name = "MkdirResponse";
  static constexpr auto members =
      std::tuple{member("mount", &T::mount), member("path", &T::path), member("created", &T::created)};
};

template <>
struct Binding<plugins::filesystem::FileEdit> {
  using T = plugins::filesystem::FileEdit;
  static constexpr std::string_view name = "FileEdit";
  static constexpr bool deny_unknown = true;
  static constexpr auto members = std::tuple{required("old_text", &T::old_text), required("new_text", &T::new_text),
                                             member("replace_all", &T::replace_all)};
};

template <>
struct Binding<plugins::filesystem::EditRequest> {
  using T = plugins::filesystem::EditRequest;
  static constexpr std::string_view name = "EditRequest";
  static constexpr bool deny_unknown = true;
  static constexpr auto members = std::tuple{required("path", &T::path), required("edits", &T::edits)};
};

template <>
struct Binding<plugins::filesystem::AppliedEditResult> {
  using T = plugins::filesystem::AppliedEditResult;
  static constexpr std::string_view name = "AppliedEditResult";
  static constexpr auto members =
      std::tuple{member("old_text", &T::old_text), member("replacements", &T::replacements)};
};

template <>
struct Binding<plugins::filesystem::EditResponse> {
  using T = plugins::filesystem::EditResponse;
  static constexpr std::string_view name = "EditResponse";
  static constexpr auto members = std::tuple{member("mount", &T::mount), member("path", &T::path),
                                             member("applied", &T::applied),
                                             member("bytes_written", &T::bytes_written)};
};

// move and delete
template <>
struct Binding<plugins::filesystem::MoveRequest> {
  using T = plugins::filesystem::MoveRequest;
  static constexpr std::string_view name = "MoveRequest";
  static constexpr bool deny_unknown = true;
  static constexpr auto members = std::tuple{required("from_path", &T::from_path), required("to_path", &T::to_path),
                                             member("overwrite", &T::overwrite)};
};

template <>
struct Binding<plugins::filesystem::MoveResponse> {
  using T = plugins::filesystem::MoveResponse;
  static constexpr std::string_view name = "MoveResponse";
  static constexpr auto members = std::tuple{member("mount", &T::mount), member("from_path", &T::from_path),
                                             member("to_path", &T::to_path), member("moved", &T::moved)};
};

template <>
struct Binding<plugins::filesystem::DeleteRequest> {
  using T = plugins::filesystem::DeleteRequest;
  static constexpr std::string_view name = "DeleteRequest";
  static constexpr bool deny_unknown = true;
  static constexpr auto members = std::tuple{required("path", &T::path), member("recursive", &T::recursive),
                                             member("missing_ok", &T::missing_ok)};
};

template <>
struct Binding<plugins::filesystem::DeleteResponse> {
  using T = plugins::filesystem::DeleteResponse;
  static constexpr std::string_view name = "DeleteResponse";
  static constexpr auto members =
      std::tuple{member("mount", &T::mount), member("path", &T::path), member("deleted", &T::deleted)};
};

// grep
template <>
struct Binding<plugins::filesystem::GrepRequest> {
  using T = plugins::filesystem::GrepRequest;
  static constexpr std::string_view name = "GrepRequest";
  static constexpr bool deny_unknown = true;
  static constexpr auto members =
      std::tuple{member("path", &T::path),
                 required("pattern", &T::pattern),
                 member("include", &T::include),
                 member("case_sensitive", &T::case_sensitive),
                 member("context_lines", &T::context_lines),
                 member("max_matches", &T::max_matches)};
};

template <>
struct Binding<plugins::filesystem::GrepMatch> {
  using T = plugins::filesystem::GrepMatch;
  static constexpr std::string_view name = "GrepMatch";
  static constexpr auto members =
      std::tuple{member("path", &T::path), member("line_number", &T::line_number), member("line", &T::line)};
};

template <>
struct Binding<plugins::filesystem::GrepResponse> {
  using T = plugins::filesystem::GrepResponse;
  static constexpr std::string_view name = "GrepResponse";
  static constexpr auto members = std::tuple{member("mount", &T::mount), member("path", &T::path),
                                             member("matches", &T::matches), member("truncated", &T::truncated)};
};

}  // namespace relay::json
