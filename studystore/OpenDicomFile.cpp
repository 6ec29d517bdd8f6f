#include "studystore/OpenDicomFile.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcuid.h>

namespace {

// What the text of a refusal calls a file that is not DICOM.
constexpr const char* kNotDicomFile = "not a DICOM file";

// Reads up to size bytes from the start of the open file fd.
ssize_t readHead(int fd, unsigned char* head, size_t size) {
    size_t filled = 0;
    while (filled < size) {
        const ssize_t n = ::pread(fd, head + filled, size - filled, static_cast<off_t>(filled));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        filled += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(filled);
}

// Reads up to size bytes from the start of path; -1 when it cannot be opened.
ssize_t readHead(const std::string& path, unsigned char* head, size_t size) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return -1;
    return readHead(fd.get(), head, size);
}

// A Part 10 file: a 128-byte preamble and "DICM".
bool hasPart10Marker(const unsigned char* head, ssize_t filled) {
    return filled >= 132 && std::memcmp(head + 128, "DICM", 4) == 0;
}

// Why the first bytes of a file (filled of them, -1 when unreadable) are no DICOM file, or nothing.
std::optional<std::string> notDicomHeadReason(const unsigned char* head, ssize_t filled) {
    // An unreadable file is left to DCMTK, which says why in its own words.
    if (filled < 0) return std::nullopt;
    if (filled == 0) return std::string(kNotDicomFile) + " (the file is empty)";
    if (hasPart10Marker(head, filled)) return std::nullopt;
    if (filled < 8) return std::string(kNotDicomFile);
    // A file without the Part 10 header starts with its first element: group 0002 (a bare meta
    // header) or a dataset group, in either byte order. Groups 0000 and 0001 hold no stored data.
    const unsigned littleEndianGroup = head[0] | (head[1] << 8);
    const unsigned bigEndianGroup = (head[0] << 8) | head[1];
    if (littleEndianGroup < 0x0002 && bigEndianGroup < 0x0002) return std::string(kNotDicomFile);
    return std::nullopt;
}

}  // namespace

OpenDicomFile::OpenDicomFile(const std::string& path) : readPath_(path) {
    fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_) return;
    const std::string descriptorPath = "/proc/self/fd/" + std::to_string(fd_.get());
    // Without /proc the descriptor cannot be named; DCMTK then reads by path as before.
    if (::access(descriptorPath.c_str(), R_OK) == 0) readPath_ = descriptorPath;
}

OFCondition OpenDicomFile::load(DcmFileFormat& file) const {
    return file.loadFile(readPath_.c_str(), EXS_Unknown, EGL_noChange, 4096, ERM_autoDetect);
}

std::optional<std::string> notDicomFileReason(const std::string& path) {
    unsigned char head[132];
    return notDicomHeadReason(head, readHead(path, head, sizeof head));
}

std::optional<std::string> notDicomFileReason(int fd) {
    unsigned char head[132];
    return notDicomHeadReason(head, readHead(fd, head, sizeof head));
}

std::string dicomLoadFailureText(const std::string& path, const OFCondition& condition) {
    unsigned char head[132];
    const ssize_t filled = readHead(path, head, sizeof head);
    if (filled < 0 || hasPart10Marker(head, filled)) return condition.text() ? condition.text() : "";
    return kNotDicomFile;
}

std::optional<std::string> notDicomInstanceReason(DcmFileFormat& file) {
    if (DcmMetaInfo* meta = file.getMetaInfo()) {
        OFString sopClass;
        if (meta->findAndGetOFString(DCM_MediaStorageSOPClassUID, sopClass).good() &&
            sopClass == UID_MediaStorageDirectoryStorage) {
            return std::string("a DICOMDIR (media storage directory), not a DICOM instance");
        }
    }
    DcmDataset* dataset = file.getDataset();
    if (dataset) {
        for (unsigned long i = 0; i < dataset->card(); ++i) {
            const DcmElement* element = dataset->getElement(i);
            if (element && element->getGTag() >= 0x0008) return std::nullopt;
        }
    }
    return std::string(kNotDicomFile) + " (no data elements)";
}
