#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpserver/HttpServerRequest.h"
#include "httpserver/HttpServerTemporaryFile.h"

// Multipart form parsing: the request class for "multipart/form-data" bodies, its parts, and the
// streaming parser that splits a body fed chunk by chunk. Argument parts are kept in memory (capped);
// file parts stream to files (private temporary ones, or in a folder the route names) and are never
// held in memory; nested "multipart/mixed" parts are parsed by sub-parsers (nesting capped).

// One part of a form.
class HttpServerMultiPart {
public:
    HttpServerMultiPart(std::string controlName, std::string contentType);
    virtual ~HttpServerMultiPart();

    HttpServerMultiPart(const HttpServerMultiPart&) = delete;
    HttpServerMultiPart& operator=(const HttpServerMultiPart&) = delete;

    // The name of the form control the part belongs to.
    const std::string& controlName() const { return controlName_; }
    // The part's content type (type lower-cased, parameters as sent).
    const std::string& contentType() const { return contentType_; }
    // The content type cut before its first ";".
    const std::string& mimeType() const { return mimeType_; }

    // Debug text.
    virtual std::string description() const = 0;

private:
    std::string controlName_;
    std::string contentType_;
    std::string mimeType_;
};

// A part held in memory.
class HttpServerMultiPartArgument : public HttpServerMultiPart {
public:
    HttpServerMultiPartArgument(std::string controlName, std::string contentType, std::string data);

    // The content exactly as received.
    const std::string& data() const { return data_; }
    // The content as text for "text/..." types (in the charset parameter, UTF-8 by default); nothing
    // for other types or bytes that do not decode.
    const std::optional<std::string>& string() const { return string_; }

    // "<HttpServerMultiPartArgument | 'mime' | N bytes>".
    std::string description() const override;

private:
    std::string data_;
    std::optional<std::string> string_;
};

// A part held in a temporary file, which the part owns: it is removed when the part is released,
// unless it was moved away with moveTo.
class HttpServerMultiPartFile : public HttpServerMultiPart {
public:
    HttpServerMultiPartFile(std::string controlName, std::string contentType, std::string fileName,
                            HttpServerTemporaryFile file);

    // The "filename" parameter as the client sent it: not validated, it may hold "/", "..", NUL or
    // control characters.
    const std::string& fileName() const { return fileName_; }
    // The path of the temporary file ("" after moveTo or takeFile).
    const std::string& temporaryPath() const { return file_.path(); }

    // The file's descriptor while the part keeps it open (a part written in its route's folder, see
    // HttpServerFilePartPlacement), open for reading and writing; -1 otherwise.
    int descriptor() const { return file_.descriptor(); }

    // Moves the content to destination (rename, or copy across file systems), or when that fails
    // copies it there and removes the temporary file; the part then no longer owns a file. On failure
    // the part keeps its file and error is the copy's, in the POSIX domain.
    bool moveTo(const std::string& destination, Error* error);

    // Hands the file over, descriptor included: the caller owns it from now on, and the part no
    // longer has one.
    HttpServerTemporaryFile takeFile() { return std::move(file_); }

    // "<HttpServerMultiPartFile | 'mime' | 'fileName'>".
    std::string description() const override;

private:
    std::string fileName_;
    HttpServerTemporaryFile file_;
};

using HttpServerMultiPartArguments = std::vector<std::shared_ptr<HttpServerMultiPartArgument>>;
using HttpServerMultiPartFiles = std::vector<std::shared_ptr<HttpServerMultiPartFile>>;

// Caps on a multipart body; going over one fails the body like any parse error.
struct HttpServerMultiPartLimits {
    size_t maxPartHeaderBytes = 16 * 1024;           // one part's header block
    size_t maxArgumentBytes = 1024 * 1024;           // one argument part
    size_t maxTotalArgumentBytes = 8 * 1024 * 1024;  // all argument parts together
    size_t maxParts = 100000;                        // parts of every nesting level together
    int maxNestingDepth = 8;                         // the form itself is depth 1
    // File parts written in their route's folder whose descriptors stay open for the handler; the
    // files of later parts are closed when they are complete (a handler opens them again).
    size_t maxOpenFileParts = 64;
};

// Where a route's handler wants the file parts of its forms written, so that it can keep them where
// they are instead of copying them out of the temporary folder: files in the folder that `folder`
// names (asked once per body, when its first file part arrives; the folder must exist, and "" keeps
// the parts in the private temporary folder), each under the name `name` gives it from the part's
// "filename" and its position among the body's file parts (1 for the first). A file there is written
// without a name and named only once its part is complete (never over an existing entry; a random name
// when the one given is not one path component or is taken), so that nobody ever finds a part cut
// short there; it is readable and writable by this user alone, and its descriptor stays open for the
// handler (see HttpServerMultiPartLimits::maxOpenFileParts). A part whose file cannot be made there
// is written to the private temporary folder as usual. Both functions run on the connection's event
// loop: they must be quick.
struct HttpServerFilePartPlacement {
    std::function<std::string()> folder;
    std::function<std::string(const std::string& fileName, size_t position)> name;
};

// Where the parsers of one body put their parts, and what they have used of the caps.
struct HttpServerMultiPartContext {
    HttpServerMultiPartArguments& arguments;
    HttpServerMultiPartFiles& files;
    HttpServerMultiPartLimits limits;
    // Where file parts go (nullptr: the private temporary folder), and the folder once asked for.
    const HttpServerFilePartPlacement* placement = nullptr;
    std::optional<std::string> placementFolder = std::nullopt;
    size_t partCount = 0;
    size_t argumentBytes = 0;
    size_t filePartCount = 0;      // file parts begun, for their positions
    size_t openFilePartCount = 0;  // file parts finished with their descriptors left open
    // The first failure to store a file part (its temporary file could not be made or written); the
    // part is dropped and the body read on, so the handler can say what went wrong.
    std::optional<Error> fileError = std::nullopt;
    // Why the body failed to parse: the first failure of any nesting level, with the status it is
    // answered with (400, or 413 past a cap).
    int failureStatus = 0;
    std::string failureReason = {};

    // Records a failure (the first one stays).
    void fail(int status, std::string reason) {
        if (failureStatus != 0) return;
        failureStatus = status;
        failureReason = std::move(reason);
    }
};

// Splits a MIME multipart body fed in chunks. A delimiter counts only at the start of a line (after
// CRLF, or at the very start of the body or of a part's content), followed by optional blanks and
// CRLF, or by "--" (the close delimiter, whose final CRLF may be missing); any other occurrence is
// content. The preamble and the epilogue are dropped. Each append runs a loop; nested parts recurse
// only through sub-parsers, at most maxNestingDepth deep.
class HttpServerMIMEStreamParser {
public:
    // A parser for the boundary (without "--"); nullptr when the boundary is empty, not ASCII or
    // holds CR, LF or NUL. defaultControlName names parts with disposition "file" (nested parts).
    static std::unique_ptr<HttpServerMIMEStreamParser> make(std::string_view boundary,
                                                            std::optional<std::string> defaultControlName,
                                                            HttpServerMultiPartContext& context, int depth = 1);
    ~HttpServerMIMEStreamParser();

    HttpServerMIMEStreamParser(const HttpServerMIMEStreamParser&) = delete;
    HttpServerMIMEStreamParser& operator=(const HttpServerMIMEStreamParser&) = delete;

    // Takes the next bytes of the body and parses what it can; false once the body is malformed or
    // over a cap (and for every call after that).
    bool appendBytes(std::string_view bytes);

    // True once the close delimiter was seen.
    bool isAtEnd() const;

    // Bytes held in memory for parsing (not counting finished parts).
    size_t bufferedByteCount() const;

private:
    enum class State { Start, Headers, Content, End, Failed };
    enum class Step { Progress, NeedMore, Fail };

    HttpServerMIMEStreamParser(std::string delimiter, std::optional<std::string> defaultControlName,
                               HttpServerMultiPartContext& context, int depth);

    Step headersStage();
    Step delimiterStage();
    // Makes the file of a file part: in the placement's folder when there is one, else (or when that
    // fails) in the private temporary folder.
    bool createPartFile(Error* error);
    bool flushContent(std::string_view bytes);
    bool finishPart(std::string_view content, std::string_view rawContent);
    void resetPart();
    void consume(size_t count);

    const std::string delimiter_;  // "--" + boundary
    const std::optional<std::string> defaultControlName_;
    HttpServerMultiPartContext& context_;
    const int depth_;

    State state_ = State::Start;
    std::string buffer_;  // received bytes; the unparsed ones start at offset_
    size_t offset_ = 0;
    size_t searchFrom_ = 0;    // where the next delimiter search starts, relative to offset_
    bool atLineStart_ = true;  // offset_ is the start of a line (start of body or of a part's content)

    // The part being read.
    std::optional<std::string> controlName_;
    std::optional<std::string> fileName_;
    std::string contentType_;
    std::string argumentData_;
    HttpServerTemporaryFile file_;
    std::unique_ptr<HttpServerMIMEStreamParser> subParser_;
    bool partIsArgument_ = false;
    bool partDiscarded_ = false;  // a file part whose temporary file failed: its content is dropped
    bool partPlaced_ = false;     // the file part's file is in the placement's folder, not named yet
    std::string placedName_;      // the name it is to have there

    // Records a failure to store the current file part and drops the part.
    void discardFilePart(const Error& error);
};

// The request class for "multipart/form-data" bodies: after the body, `arguments` and `files` hold
// the parts in the order their closing delimiters arrived.
class HttpServerMultiPartFormRequest : public HttpServerRequest {
public:
    using HttpServerRequest::HttpServerRequest;
    ~HttpServerMultiPartFormRequest() override;

    // "multipart/form-data".
    static const char* mimeType() { return "multipart/form-data"; }

    // Makes the parser from the "boundary" parameter of the content type (case kept).
    bool open(Error* error) override;

    // Feeds a block to the parser.
    bool writeData(std::string_view data, Error* error) override;

    // True when the close delimiter was seen; the parser is released either way.
    bool close(Error* error) override;

    // The first argument (or file) whose control name equals name exactly, or nullptr.
    std::shared_ptr<HttpServerMultiPartArgument> firstArgumentForControlName(std::string_view name) const;
    std::shared_ptr<HttpServerMultiPartFile> firstFileForControlName(std::string_view name) const;

    // Base text, then the arguments with their summaries and the files with their paths.
    std::string description() const override;

    HttpServerMultiPartArguments& arguments() { return arguments_; }
    const HttpServerMultiPartArguments& arguments() const { return arguments_; }
    HttpServerMultiPartFiles& files() { return files_; }
    const HttpServerMultiPartFiles& files() const { return files_; }

    // The first failure to store a file part in its temporary file (a full or unwritable temporary
    // folder), or nothing. Such parts are missing from files().
    const std::optional<Error>& fileStorageError() const { return fileStorageError_; }

    // The caps applied to the body (set before open).
    const HttpServerMultiPartLimits& limits() const { return limits_; }
    void setLimits(const HttpServerMultiPartLimits& limits) { limits_ = limits; }

    // Where the file parts are written (set before open; by default the private temporary folder).
    void setFilePartPlacement(HttpServerFilePartPlacement placement) { placement_ = std::move(placement); }

private:
    HttpServerMultiPartArguments arguments_;
    HttpServerMultiPartFiles files_;
    HttpServerMultiPartLimits limits_;
    HttpServerFilePartPlacement placement_;
    std::optional<Error> fileStorageError_;
    std::unique_ptr<HttpServerMultiPartContext> context_;  // between open and close
    std::unique_ptr<HttpServerMIMEStreamParser> parser_;   // between open and close
};
