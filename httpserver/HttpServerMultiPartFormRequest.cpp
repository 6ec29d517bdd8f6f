/*
 * Parses multipart/form-data bodies chunk by chunk. The request's open builds a root
 * HttpServerMIMEStreamParser from the Content-Type boundary, writeData feeds each chunk to
 * appendBytes, and close checks that the close delimiter was reached. The parser alternates
 * between a delimiter search (over the preamble and part content) and a header-block stage. It
 * adds finished parts to the shared HttpServerMultiPartContext, which also tallies the caps and
 * keeps the first failure. Argument parts collect in memory, file parts stream into files, and
 * "multipart/mixed" parts go to a nested parser that shares the same context.
 */
#include "httpserver/HttpServerMultiPartFormRequest.h"

#include <algorithm>

#include "httpserver/HttpServerCharsets.h"
#include "httpserver/HttpServerErrors.h"
#include "httpserver/HttpServerLogger.h"
#include "httpserver/HttpServerText.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"
#include "platform/Utf8.h"

namespace {

constexpr std::string_view kCRLF = "\r\n";
constexpr std::string_view kCRLFCRLF = "\r\n\r\n";
// Blanks allowed between a delimiter and its CRLF before the line counts as content.
constexpr size_t kMaximumTransportPadding = 1024;

// The error of a failed step: the message the step is known by, then why, with the status to answer.
Error parseError(const char* message, int status, const std::string& reason) {
    // An empty reason leaves just the step's message, so the error never ends in a dangling ": ".
    if (reason.empty()) return HttpServerStatusError(status, message);
    return HttpServerStatusError(status, std::string(message) + ": " + reason);
}

std::string partHeaderTooLarge(const HttpServerMultiPartLimits& limits) {
    return "a part's header block is larger than " + std::to_string(limits.maxPartHeaderBytes) + " bytes";
}

}  // namespace

// ---- parts

HttpServerMultiPart::HttpServerMultiPart(std::string controlName, std::string contentType)
    : controlName_(std::move(controlName)),
      contentType_(std::move(contentType)),
      mimeType_(HttpServerHeaderValueWithoutParameters(contentType_)) {}

HttpServerMultiPart::~HttpServerMultiPart() = default;

HttpServerMultiPartArgument::HttpServerMultiPartArgument(std::string controlName, std::string contentType,
                                                         std::string data)
    : HttpServerMultiPart(std::move(controlName), std::move(contentType)), data_(std::move(data)) {
    // The constructor parameter was moved into the base class, so the text check reads the stored
    // value through this->contentType(). Only "text/" types are decoded, with the encoding named
    // by the charset parameter.
    if (this->contentType().starts_with("text/")) {
        const auto encoding =
            HttpServerEncodingForCharsetName(HttpServerHeaderParameterValue(this->contentType(), "charset"));
        string_ = HttpServerDecodeString(data_, encoding);
    }
}

std::string HttpServerMultiPartArgument::description() const {
    return "<HttpServerMultiPartArgument | '" + mimeType() + "' | " + std::to_string(data_.size()) + " bytes>";
}

HttpServerMultiPartFile::HttpServerMultiPartFile(std::string controlName, std::string contentType, std::string fileName,
                                                 HttpServerTemporaryFile file)
    : HttpServerMultiPart(std::move(controlName), std::move(contentType)),
      fileName_(std::move(fileName)),
      file_(std::move(file)) {}

bool HttpServerMultiPartFile::moveTo(const std::string& destination, Error* error) {
    // The rename gets no error out-parameter, so only the copy's error can reach the caller.
    // discard runs only after a successful copy, so a failed copy leaves the part still owning its
    // temporary file.
    if (file_.moveTo(destination, nullptr)) return true;
    // The file is still the part's: a copy may get where the move could not.
    if (!copyFile(file_.path(), destination, error)) return false;
    file_.discard();
    return true;
}

std::string HttpServerMultiPartFile::description() const {
    return "<HttpServerMultiPartFile | '" + mimeType() + "' | '" + fileName_ + "'>";
}

// ---- parser

std::unique_ptr<HttpServerMIMEStreamParser> HttpServerMIMEStreamParser::make(
    std::string_view boundary, std::optional<std::string> defaultControlName, HttpServerMultiPartContext& context,
    int depth) {
    // The delimiter is "--" plus the boundary, e.g. "--xyz" for boundary "xyz". An empty boundary
    // is refused, as is any non-ASCII, CR, LF or NUL byte; the remaining bytes are matched
    // literally.
    if (boundary.empty()) return nullptr;
    for (unsigned char c : boundary) {
        if (c >= 0x80 || c == '\r' || c == '\n' || c == '\0') return nullptr;
    }
    return std::unique_ptr<HttpServerMIMEStreamParser>(
        new HttpServerMIMEStreamParser("--" + std::string(boundary), std::move(defaultControlName), context, depth));
}

HttpServerMIMEStreamParser::HttpServerMIMEStreamParser(std::string delimiter,
                                                       std::optional<std::string> defaultControlName,
                                                       HttpServerMultiPartContext& context, int depth)
    : delimiter_(std::move(delimiter)),
      defaultControlName_(std::move(defaultControlName)),
      context_(context),
      depth_(depth) {}

HttpServerMIMEStreamParser::~HttpServerMIMEStreamParser() = default;

bool HttpServerMIMEStreamParser::isAtEnd() const { return state_ == State::End; }

size_t HttpServerMIMEStreamParser::bufferedByteCount() const {
    // Adds the unparsed tail of buffer_, the argument bytes collected so far and, recursively,
    // what nested parsers hold, so one figure covers a whole nesting chain.
    return buffer_.size() - offset_ + argumentData_.size() + (subParser_ ? subParser_->bufferedByteCount() : 0);
}

void HttpServerMIMEStreamParser::consume(size_t count) {
    offset_ += count;
    // searchFrom_ is relative to offset_, so it shifts back by the same count, clamped at zero;
    // searchFrom_ 10 with count 4 gives 6.
    searchFrom_ = searchFrom_ > count ? searchFrom_ - count : 0;
}

// Runs before each new header block and on failure. Discarding file_ and resetting subParser_
// drops an unfinished part's file and nested parser.
void HttpServerMIMEStreamParser::resetPart() {
    controlName_.reset();
    fileName_.reset();
    contentType_.clear();
    argumentData_.clear();
    file_.discard();
    subParser_.reset();
    partIsArgument_ = false;
    partDiscarded_ = false;
    partPlaced_ = false;
    placedName_.clear();
}

bool HttpServerMIMEStreamParser::appendBytes(std::string_view bytes) {
    // Failed is sticky: every later call returns false without looking at the bytes.
    if (state_ == State::Failed) return false;
    if (state_ == State::End) return true;  // the epilogue is dropped
    buffer_.append(bytes);
    bool ok = true;
    // Stages run until one stops making progress. NeedMore waits for the next chunk, Fail ends in
    // the failed state, and End stops the loop. Consumed bytes are only counted in offset_ during
    // the loop, so each stage works on offsets into one buffer.
    while (ok) {
        Step step;
        if (state_ == State::Headers) {
            step = headersStage();
        } else if (state_ == State::Start || state_ == State::Content) {
            step = delimiterStage();
        } else {
            break;  // End
        }
        if (step == Step::Fail) ok = false;
        if (step != Step::Progress) break;
    }
    if (!ok) {
        state_ = State::Failed;
        resetPart();
        buffer_.clear();
        offset_ = 0;
        return false;
    }
    // At End the rest of the buffer is epilogue and is dropped. Otherwise only parsed bytes are
    // erased, so a partial delimiter or header block waits for the next chunk.
    if (state_ == State::End) {
        buffer_.clear();
        offset_ = 0;
    } else {
        buffer_.erase(0, offset_);
        offset_ = 0;
    }
    return true;
}

HttpServerMIMEStreamParser::Step HttpServerMIMEStreamParser::headersStage() {
    const std::string_view view = std::string_view(buffer_).substr(offset_);
    size_t headerEnd;    // length of the header block
    size_t blockLength;  // bytes to consume: the block and its empty line
    // A block that starts right away with CRLF has no headers, and only those 2 bytes are
    // consumed.
    if (view.starts_with(kCRLF)) {
        headerEnd = 0;
        blockLength = 2;
    } else {
        const size_t found = view.find(kCRLFCRLF, searchFrom_);
        if (found == std::string_view::npos) {
            // Up to maxPartHeaderBytes + 3 bytes can still be a full-size block plus the first
            // three bytes of its terminator. With the default 16384, a view of 16388 bytes without
            // CRLFCRLF fails.
            if (view.size() > context_.limits.maxPartHeaderBytes + 3) {
                HTTP_SERVER_LOG_WARNING("Header block of part in 'multipart/form-data' larger than %zu bytes",
                                        context_.limits.maxPartHeaderBytes);
                context_.fail(413, partHeaderTooLarge(context_.limits));
                return Step::Fail;
            }
            // The next search resumes 3 bytes before the end, so a terminator split across chunks
            // is still found without rescanning the block; 100 buffered bytes resume at 97.
            searchFrom_ = view.size() >= 3 ? view.size() - 3 : 0;
            return Step::NeedMore;
        }
        headerEnd = found;
        blockLength = found + 4;
    }
    if (headerEnd > context_.limits.maxPartHeaderBytes) {
        HTTP_SERVER_LOG_WARNING("Header block of part in 'multipart/form-data' larger than %zu bytes",
                                context_.limits.maxPartHeaderBytes);
        context_.fail(413, partHeaderTooLarge(context_.limits));
        return Step::Fail;
    }
    resetPart();
    // The context is shared with sub-parsers, so maxParts counts header blocks at every nesting
    // level together.
    if (++context_.partCount > context_.limits.maxParts) {
        HTTP_SERVER_LOG_WARNING("More than %zu parts in 'multipart/form-data'", context_.limits.maxParts);
        context_.fail(413, "more than " + std::to_string(context_.limits.maxParts) + " parts");
        return Step::Fail;
    }

    std::string_view block = view.substr(0, headerEnd);
    // Browsers and tools on other systems send file names in their own 8-bit encoding; a header block
    // that is not UTF-8 is read as Latin-1 (every byte is a character there), so the part goes on.
    std::string latin1Block;
    if (!isValidUTF8(block)) {
        latin1Block = latin1ToUTF8(block);
        block = latin1Block;
    }
    size_t lineStart = 0;
    // Lines are split on CRLF. A line without a colon is skipped, and a repeated header overwrites
    // the earlier one.
    while (lineStart < block.size()) {
        size_t lineEnd = block.find(kCRLF, lineStart);
        if (lineEnd == std::string_view::npos) lineEnd = block.size();
        const std::string_view line = block.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 2;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trimmedWhitespace(line.substr(colon + 1));
        if (HttpServerEqualsIgnoringCase(name, "Content-Type")) {
            contentType_ = HttpServerCanonicalHeaderValue(value);
        } else if (HttpServerEqualsIgnoringCase(name, "Content-Disposition")) {
            const std::string disposition = HttpServerCanonicalHeaderValue(value);
            const std::string typeText = HttpServerHeaderValueWithoutParameters(disposition);
            const std::string_view type = trimmedWhitespace(typeText);
            // Only "form-data" and "file" dispositions set the names. Any other disposition, or
            // none, leaves controlName_ empty, and the part fails below. A "file" part takes the
            // name the enclosing part passed as defaultControlName_.
            if (type == "form-data") {
                controlName_ = HttpServerHeaderParameterValue(disposition, "name");
                fileName_ = HttpServerHeaderParameterValue(disposition, "filename");
            } else if (type == "file") {
                controlName_ = defaultControlName_;
                fileName_ = HttpServerHeaderParameterValue(disposition, "filename");
            }
        }
    }
    // A part without Content-Type counts as "text/plain", so an argument part is then decoded as
    // text.
    if (contentType_.empty()) contentType_ = "text/plain";
    if (!controlName_) {
        context_.fail(400, "a part has no form-data name");
        return Step::Fail;
    }

    if (HttpServerHeaderValueWithoutParameters(contentType_) == "multipart/mixed") {
        // The form itself is depth 1, so the default cap of 8 lets nested parsers reach depth 8; a
        // "multipart/mixed" part inside a depth-8 parser fails.
        if (depth_ >= context_.limits.maxNestingDepth) {
            HTTP_SERVER_LOG_WARNING("Parts of 'multipart/form-data' nested deeper than %i levels",
                                    context_.limits.maxNestingDepth);
            context_.fail(400,
                          "parts nested deeper than " + std::to_string(context_.limits.maxNestingDepth) + " levels");
            return Step::Fail;
        }
        const auto boundary = HttpServerHeaderParameterValue(contentType_, "boundary");
        if (boundary) subParser_ = make(*boundary, controlName_, context_, depth_ + 1);
        if (!subParser_) {
            context_.fail(400, "a nested multipart part has no valid boundary");
            return Step::Fail;
        }
    } else if (fileName_) {
        Error error;
        // If the file cannot be created, the error is recorded and the part's content is dropped,
        // but the body parse goes on.
        if (!createPartFile(&error)) {
            HTTP_SERVER_LOG_ERROR("Failed creating temporary file for part of 'multipart/form-data': %s",
                                  error.description().c_str());
            discardFilePart(error);
        }
    } else {
        partIsArgument_ = true;
    }
    // The part's content starts on the line right after the block. atLineStart_ lets a delimiter
    // at offset 0 count even though no CRLF precedes it in the buffer.
    consume(blockLength);
    searchFrom_ = 0;
    atLineStart_ = true;
    state_ = State::Content;
    return Step::Progress;
}

bool HttpServerMIMEStreamParser::createPartFile(Error* error) {
    // Every file part raises filePartCount, including those that end up in the temporary folder,
    // so the position given to name counts all file parts of the body.
    const size_t position = ++context_.filePartCount;
    const HttpServerFilePartPlacement* placement = context_.placement;
    if (placement && placement->folder) {
        // The folder function runs once per body, and its result is cached in the context. An
        // empty folder, or a failed unnamed creation, falls back to file_.create.
        if (!context_.placementFolder) context_.placementFolder = placement->folder();
        const std::string& folder = *context_.placementFolder;
        if (!folder.empty()) {
            Error placementError;
            if (file_.createUnnamed(folder, &placementError)) {
                // Named once complete: a body cut short (or a process killed) leaves no part file there.
                placedName_ = placement->name ? placement->name(*fileName_, position) : std::string();
                partPlaced_ = true;
                return true;
            }
            HTTP_SERVER_LOG_WARNING("Failed creating file for part of 'multipart/form-data' in %s: %s", folder.c_str(),
                                    placementError.description().c_str());
        }
    }
    return file_.create(error);
}

HttpServerMIMEStreamParser::Step HttpServerMIMEStreamParser::delimiterStage() {
    const std::string_view view = std::string_view(buffer_).substr(offset_);
    const size_t length = delimiter_.size();
    size_t position = searchFrom_;
    // Each hit must start a line, either right after CRLF or at offset 0 while atLineStart_ holds;
    // otherwise the search resumes one byte later.
    while (true) {
        const size_t found = view.find(delimiter_, position);
        if (found == std::string_view::npos) break;
        position = found + 1;
        const bool afterCRLF = found >= 2 && view.substr(found - 2, 2) == kCRLF;
        if (!afterCRLF && !(found == 0 && atLineStart_)) continue;

        // What follows the delimiter decides: blanks then CRLF, or "--".
        size_t next = found + length;
        // With delimiter "--xyz": "--xyz--" is Close, and "--xyz \r\n" is Delimiter. "--xyzA" is
        // Content. "--xyz-" or "--xyz \r" at the buffer's end is Undecided, since the next bytes
        // decide. More blanks than kMaximumTransportPadding make it Content.
        enum { Undecided, Delimiter, Close, Content } kind = Undecided;
        if (next + 2 <= view.size() && view.substr(next, 2) == "--") {
            kind = Close;
        } else if (next < view.size() && view[next] == '-') {
            kind = next + 1 < view.size() ? Content : Undecided;
        } else {
            size_t padding = 0;
            while (next < view.size() && (view[next] == ' ' || view[next] == '\t') &&
                   padding <= kMaximumTransportPadding) {
                ++next;
                ++padding;
            }
            if (padding > kMaximumTransportPadding) {
                kind = Content;
            } else if (next + 2 <= view.size()) {
                kind = view.substr(next, 2) == kCRLF ? Delimiter : Content;
            } else if (next < view.size() && view[next] != '\r') {
                kind = Content;
            }
        }
        if (kind == Content) continue;

        // The CRLF before a delimiter belongs to the delimiter, not the part: a delimiter found at
        // 10 after CRLF leaves 8 content bytes.
        const size_t contentEnd = afterCRLF ? found - 2 : 0;
        if (kind == Undecided) {
            // Keep the possible delimiter line; everything before it is content.
            if (contentEnd > 0) {
                if (!flushContent(view.substr(0, contentEnd))) return Step::Fail;
                consume(contentEnd);
                atLineStart_ = false;
            }
            searchFrom_ = 0;
            return Step::NeedMore;
        }
        // In the Start state there is no part to finish, and the first delimiter just ends the
        // preamble. finishPart gets the content without the CRLF and, for nested parsers, the raw
        // bytes up to the delimiter.
        if (state_ == State::Content && !finishPart(view.substr(0, contentEnd), view.substr(0, found))) {
            return Step::Fail;
        }
        if (kind == Close) {
            state_ = State::End;
            // Everything after the close delimiter is epilogue and is consumed unread.
            consume(view.size());
            return Step::Progress;
        }
        // Consumes the delimiter, any blanks and the CRLF, leaving the next header block at
        // offset_.
        consume(next + 2);
        searchFrom_ = 0;
        state_ = State::Headers;
        return Step::Progress;
    }

    // No delimiter: all but the bytes that could start a delimiter line are content.
    const size_t keep = length + 2;
    if (view.size() > keep) {
        const size_t flushLength = view.size() - keep;
        if (!flushContent(view.substr(0, flushLength))) return Step::Fail;
        consume(flushLength);
        atLineStart_ = false;
    }
    searchFrom_ = 0;
    return Step::NeedMore;
}

bool HttpServerMIMEStreamParser::flushContent(std::string_view bytes) {
    // Each slice goes to exactly one place: the preamble drops it, a nested parser parses it, the
    // part's file stores it, or argument data collects it. A file write error drops the part but
    // still returns true.
    if (state_ == State::Start) return true;  // the preamble is dropped
    if (subParser_) return subParser_->appendBytes(bytes);
    if (partDiscarded_) return true;
    if (file_.isOpen()) {
        Error error;
        if (!file_.write(bytes, &error)) {
            HTTP_SERVER_LOG_ERROR("Failed writing temporary file for part of 'multipart/form-data': %s",
                                  error.description().c_str());
            discardFilePart(error);
        }
        return true;
    }
    if (!partIsArgument_) return true;
    // Both caps are checked before appending: maxArgumentBytes for this part, and
    // maxTotalArgumentBytes across the body, including nested parts through the shared context.
    // Going over either fails the whole body with 413.
    if (argumentData_.size() + bytes.size() > context_.limits.maxArgumentBytes ||
        context_.argumentBytes + bytes.size() > context_.limits.maxTotalArgumentBytes) {
        HTTP_SERVER_LOG_WARNING("Argument part of 'multipart/form-data' over its size limit");
        context_.fail(413,
                      argumentData_.size() + bytes.size() > context_.limits.maxArgumentBytes
                          ? "a form field larger than " + std::to_string(context_.limits.maxArgumentBytes) + " bytes"
                          : "form fields larger than " + std::to_string(context_.limits.maxTotalArgumentBytes) +
                                " bytes together");
        return false;
    }
    argumentData_.append(bytes);
    context_.argumentBytes += bytes.size();
    return true;
}

bool HttpServerMIMEStreamParser::finishPart(std::string_view content, std::string_view rawContent) {
    if (subParser_) {
        // All bytes: the CRLF ends the inner close delimiter line.
        const bool appended = subParser_->appendBytes(rawContent);
        // A nested body must have reached its close delimiter when the outer delimiter arrives. If
        // appendBytes itself failed, any reason the nested parser recorded stays the recorded one.
        const bool ok = appended && subParser_->isAtEnd();
        if (appended && !ok) context_.fail(400, "a nested multipart part ends without its closing boundary");
        subParser_.reset();
        return ok;
    }
    if (partDiscarded_) return true;
    if (file_.isOpen()) {
        Error error;
        // A placed file stays open for its handler, up to a number of them per body.
        const bool keepOpen = partPlaced_ && context_.openFilePartCount < context_.limits.maxOpenFileParts;
        // The last content is written first, then a placed file is named, then the descriptor is
        // closed unless kept. Any failure drops the part and records the error, but returns true
        // so the body parse continues.
        if (!file_.write(content, &error) || (partPlaced_ && !file_.nameIn(placedName_, &error)) ||
            (!keepOpen && !file_.closeDescriptor(&error))) {
            HTTP_SERVER_LOG_ERROR("Failed writing temporary file for part of 'multipart/form-data': %s",
                                  error.description().c_str());
            discardFilePart(error);
            return true;
        }
        // Only kept descriptors are counted: with maxOpenFileParts 64, the 65th placed part is
        // closed once complete.
        if (keepOpen) ++context_.openFilePartCount;
        context_.files.push_back(
            std::make_shared<HttpServerMultiPartFile>(*controlName_, contentType_, *fileName_, std::move(file_)));
        return true;
    }
    // The final slice goes through flushContent, so the argument caps apply to it too.
    if (!flushContent(content)) return false;
    context_.arguments.push_back(
        std::make_shared<HttpServerMultiPartArgument>(*controlName_, contentType_, std::move(argumentData_)));
    argumentData_.clear();
    return true;
}

void HttpServerMIMEStreamParser::discardFilePart(const Error& error) {
    file_.discard();
    partDiscarded_ = true;
    // Only the first storage error is kept, while every failing part's file is discarded.
    if (!context_.fileError) context_.fileError = error;
}

// ---- request

HttpServerMultiPartFormRequest::~HttpServerMultiPartFormRequest() = default;

bool HttpServerMultiPartFormRequest::open(Error* error) {
    parser_.reset();
    // The context is rebuilt on each open and bound to this request's arguments_ and files_, with
    // its own copy of limits_, so setLimits after open does not affect this body. The placement
    // pointer is set only when a folder function exists.
    context_ = std::make_unique<HttpServerMultiPartContext>(HttpServerMultiPartContext{arguments_, files_, limits_});
    if (placement_.folder) context_->placement = &placement_;
    const auto boundary = HttpServerHeaderParameterValue(contentType().value_or(""), "boundary");
    // The root parser runs at depth 1 with no default control name, so a top-level "file"
    // disposition leaves the part unnamed, and it fails with 400.
    if (boundary) parser_ = HttpServerMIMEStreamParser::make(*boundary, std::nullopt, *context_);
    if (!parser_) {
        setError(error, parseError("Failed starting to parse multipart form data", 400,
                                   boundary ? "invalid boundary" : "no boundary in the Content-Type"));
        return false;
    }
    return true;
}

bool HttpServerMultiPartFormRequest::writeData(std::string_view data, Error* error) {
    if (!parser_ || !parser_->appendBytes(data)) {
        // A failure the parser recorded supplies its status and reason, e.g. 413 past a cap.
        // Otherwise, including writeData before open, the error is a plain 400.
        const bool known = context_ && context_->failureStatus != 0;
        setError(error, parseError("Failed continuing to parse multipart form data",
                                   known ? context_->failureStatus : 400, known ? context_->failureReason : ""));
        return false;
    }
    return true;
}

bool HttpServerMultiPartFormRequest::close(Error* error) {
    const bool atEnd = parser_ && parser_->isAtEnd();
    parser_.reset();
    // The storage error is copied before the end check, so it is available whether or not the body
    // ended properly.
    if (context_ && context_->fileError) fileStorageError_ = context_->fileError;
    if (!atEnd) {
        setError(error, parseError("Failed finishing to parse multipart form data", 400,
                                   "the body ends before its closing boundary"));
        return false;
    }
    return true;
}

std::shared_ptr<HttpServerMultiPartArgument> HttpServerMultiPartFormRequest::firstArgumentForControlName(
    std::string_view name) const {
    // Parts are searched in arrival order, so with duplicate control names the earliest completed
    // part wins.
    for (const auto& argument : arguments_) {
        if (argument->controlName() == name) return argument;
    }
    return nullptr;
}

std::shared_ptr<HttpServerMultiPartFile> HttpServerMultiPartFormRequest::firstFileForControlName(
    std::string_view name) const {
    for (const auto& file : files_) {
        if (file->controlName() == name) return file;
    }
    return nullptr;
}

std::string HttpServerMultiPartFormRequest::description() const {
    std::string text = HttpServerRequest::description();
    if (!arguments_.empty()) {
        text += "\n";
        for (const auto& argument : arguments_) {
            text += "\n" + argument->controlName() + " (" + argument->contentType() + ")\n" +
                    HttpServerDataSummary(argument->data(), argument->contentType());
        }
    }
    if (!files_.empty()) {
        text += "\n";
        // Each file is listed with its temporary path in braces.
        for (const auto& file : files_) {
            text += "\n" + file->controlName() + " (" + file->contentType() + "): " + file->fileName() + "\n{" +
                    file->temporaryPath() + "}";
        }
    }
    return text;
}
