// A sigrok session opened and checked, before any sample is read: what its metadata declares
// and which chunks hold the chosen channels. The file readers and the fuzz harnesses share it.
#pragma once

#include "capture/capture.h"
#include "capture/zip_archive.h"

#include <memory>
#include <string>
#include <vector>

namespace Korvel::Capture {

// The entries `PREFIX-1`, `PREFIX-2`, ... in their order, or the one entry `PREFIX` when
// `wholeEntryAllowed` (the oldest sessions keep the samples so). A number with a leading
// zero, a gap, or both forms at once is a CaptureError; other names are not chunks.
std::vector<const ZipEntry*> listChunks(const ZipArchive& archive, const std::string& prefix,
                                        bool wholeEntryAllowed);

struct SigrokSession {
    // Reads the directory and the metadata and chooses the channels; CaptureError naming the
    // file, the entry and the field that is wrong.
    SigrokSession(std::unique_ptr<ByteSource> source, const ReadOptions& options);

    // What reading it whole would hold, from the declared sizes.
    CaptureSize size() const;
    // The samples: whole (refused above options.maxMemory), or a logic session's in pieces to
    // `onChunk` when one is given.
    Capture read(const ReadOptions& options, const ChunkSink* onChunk) const;

    ZipArchive archive;
    Capture layout; // everything but the samples
    unsigned logicCount = 0;
    std::vector<const ZipEntry*> logicChunks;
    std::vector<const ZipEntry*> sclChunks; // analog sessions
    std::vector<const ZipEntry*> sdaChunks;
};

} // namespace Korvel::Capture
