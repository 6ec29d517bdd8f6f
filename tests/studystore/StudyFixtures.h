#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// Helpers shared by the tests of the study operations (beside StoreTestSupport.h) (attribute dump, deletion, patient edits,
// thumbnails): the DICOM files of tests/fixtures/make-fixtures, variants of them made with
// DCMTK's dcmodify, ingest of copies, and reading files back with dcmdump.

// The path of a file made by make-fixtures (in the shared fixtures folder).
std::string fixturePath(const std::string& name);

// A copy of a fixture in folder under a new file name, changed by dcmodify: each pair is a tag
// ("(0010,0010)") and its new value; an empty value with a tag starting "-" erases the tag.
std::string fixtureVariant(const std::string& name, const std::string& folder, const std::string& newName,
                           const std::vector<std::pair<std::string, std::string>>& modifications);

// Writes a DICOM file from dcmdump's text form with dump2dcm (explicit VR little endian).
std::string dicomFromDump(const std::string& dumpText, const std::string& folder, const std::string& newName);

// Ingests a copy of a DICOM file into the store of the current HOME; fails the test when ingest
// fails. Returns the IngestResult.
nlohmann::json ingestCopy(const std::string& path);

// The value of one top-level attribute as dcmdump prints it between the brackets (raw bytes, no
// character set conversion); "<absent>" when dcmdump does not find it.
std::string dumpedValue(const std::string& path, const std::string& tag);

// The pixel data of a file as stored: the value bytes for native data, the fragments one after
// the other for encapsulated (compressed) data.
std::string storedPixelBytes(const std::string& path);

// The transfer syntax UID of a file, from its meta header.
std::string transferSyntaxOf(const std::string& path);

// The store folder of the current HOME.
std::string storeFolder();
