#pragma once
// Trees of files that the archive benches add, made the same way in each of them.
// Header only, like BenchProcess.h.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace orvane::bench {

// `files` small files (100 bytes to 8 KiB, text and binary) in folders of 100; their bytes.
inline int64_t MakeSmallFiles(const std::filesystem::path& dir, int files)
{
    std::mt19937 gen(7);
    int64_t total = 0;
    for (int i = 0; i < files; ++i) {
        // Names built by appending: GCC 12 warns falsely (-Wrestrict) on "literal" + string.
        std::string folderName = "d";
        folderName += std::to_string(i / 100);
        const std::filesystem::path folder = dir / folderName;
        if (i % 100 == 0)
            std::filesystem::create_directories(folder);
        const size_t size = 100 + gen() % 8092;
        std::string data;
        if (i % 4 == 3) {
            data.resize(size);
            for (char& c : data)
                c = char(gen());
        } else {
            for (int l = 0; data.size() < size; ++l) {
                data += "record ";
                data += std::to_string(i);
                data += '.';
                data += std::to_string(l);
                data += " value ";
                data += std::to_string(gen() % 1000);
                data += '\n';
            }
            data.resize(size);
        }
        std::string fileName = "f";
        fileName += std::to_string(i);
        fileName += i % 4 == 3 ? ".bin" : ".txt";
        std::ofstream(folder / fileName, std::ios::binary)
            .write(data.data(), std::streamsize(data.size()));
        total += int64_t(size);
    }
    return total;
}

}  // namespace orvane::bench
