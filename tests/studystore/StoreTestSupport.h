#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Error.h"

// Helpers shared by the store's test files.

// Copies fixture name (e.g. "mono16.dcm") into folder under newName (default: the same name) and
// returns the copy's path; ingest moves its source, so tests ingest copies.
std::string copyFixture(const std::string& name, const std::string& folder, const std::string& newName = {});

// The data root under the current HOME ($HOME/ZuvData, as the store spells it).
std::string testDataRoot();

// Names of the entries of a folder (non-recursive), sorted; [] when it does not exist.
std::vector<std::string> folderEntries(const std::string& folder);

// Every regular file under folder, as paths relative to it, sorted.
std::vector<std::string> filesUnder(const std::string& folder);

// Runs one SQL statement on the index database of the current HOME; returns SQLite's result code.
int execOnIndex(const std::string& sql);

// The rows of a query on the index database, each row's columns as text ("" for NULL).
std::vector<std::vector<std::string>> queryIndex(const std::string& sql);
