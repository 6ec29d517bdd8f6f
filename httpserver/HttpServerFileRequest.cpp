/*
 * Passes a request body's life cycle on to one temporary file: open creates it, writeData appends
 * each block, close closes its descriptor, and moveTo hands the finished file to a new path.
 */
#include "httpserver/HttpServerFileRequest.h"

bool HttpServerFileRequest::open(Error* error) { return file_.create(error); }

bool HttpServerFileRequest::writeData(std::string_view data, Error* error) { return file_.write(data, error); }

bool HttpServerFileRequest::close(Error* error) { return file_.closeDescriptor(error); }

bool HttpServerFileRequest::moveTo(const std::string& destination, Error* error) {
    return file_.moveTo(destination, error);
}

std::string HttpServerFileRequest::description() const {
    return HttpServerRequest::description() + "\n\n{" + file_.path() + "}";
}
