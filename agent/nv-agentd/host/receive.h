// "put": storing one file, or creating one folder, in a share.
//
// A file arrives in "<target>.nv-partial" beside its target and replaces the
// target only after a clean end: the whole announced size received, then
// either the end of the sender's direction or a trailer that does not ask to
// abort. Before that the stored version is archived into the run snapshot
// when the share keeps history; when archiving fails, nothing is replaced.
// Files of 1 MiB and more keep a resume state ("<target>.nv-state.nv-partial")
// so that an interrupted transfer resumes where it stopped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host/verb_call.h"

namespace nv {

// Files from this size on keep a resume state.
inline constexpr int64_t kResumeMinSize = 1048576;
// The largest file size a request may announce (2^62).
inline constexpr int64_t kMaxFileSize = int64_t{1} << 62;

std::optional<Response> HandlePut(const VerbCall& c);
// "put_files" (kPutFilesVerb): many small files in one exchange, each
// stored as "put" stores it; they are flushed to disk together before the
// one answer.
std::optional<Response> HandlePutFiles(const VerbCall& c);

// Where an interrupted encrypted file may resume: after its last whole
// chunk (a 12-byte header, then chunks of 65,552 bytes).
int64_t EncryptedResumeOffset(int64_t partial_size);

}  // namespace nv
