#pragma once

#include <optional>
#include <string>

#include "platform/UniqueFd.h"

class DcmFileFormat;
class OFCondition;

// A stored DICOM file held open for the length of one read (attribute dump, thumbnail, edit).
//
// DCMTK leaves large values on disk when it parses a file and reads them on first use by opening the
// file's name again. A file renamed over the stored path in between (an edit, a re-upload) would then
// hand over the new file's bytes at the old file's offsets. Every read here goes through the name of
// the descriptor opened once ("/proc/self/fd/N"), which reopens that same file whatever happens to the
// path meanwhile; the descriptor stays open as long as this object, which must outlive every DCMTK
// object reading through it.
class OpenDicomFile {
public:
    // Opens path for reading. When that fails, reads go to path itself, so DCMTK reports the failure
    // in its own words.
    explicit OpenDicomFile(const std::string& path);
    OpenDicomFile(const OpenDicomFile&) = delete;
    OpenDicomFile& operator=(const OpenDicomFile&) = delete;

    // The name to hand to DCMTK.
    const std::string& readPath() const { return readPath_; }

    // Parses the file as every store operation does (transfer syntax detected, values over 4 KiB left
    // on disk until used).
    OFCondition load(DcmFileFormat& file) const;

private:
    UniqueFd fd_;
    std::string readPath_;
};

// Why a file that is about to be parsed is no DICOM file at all, or nothing when it may be one:
// without the "DICM" marker of a Part 10 file it must start with a data element of a real group
// (an empty file, or zeros of any length, do not). Cheap: it reads the first bytes only.
std::optional<std::string> notDicomFileReason(const std::string& path);

// The same for a file already open for reading (read from its start, whatever its offset).
std::optional<std::string> notDicomFileReason(int fd);

// The text of a failed parse: DCMTK's own for a file with the Part 10 "DICM" marker (a damaged or
// cut DICOM file), "not a DICOM file" for anything else, where DCMTK's stream message would only
// confuse.
std::string dicomLoadFailureText(const std::string& path, const OFCondition& condition);

// Why a parsed file is no DICOM instance, or nothing when it is one: a DICOMDIR (a media directory),
// or a dataset without any element of group 0008 or above.
std::optional<std::string> notDicomInstanceReason(DcmFileFormat& file);
