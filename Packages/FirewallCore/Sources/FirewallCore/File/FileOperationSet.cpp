/*
 * Converts between lists of operations or sets and the single-byte set; duplicates in the input
 * collapse because inserting is a bitwise or.
 */
#include "FirewallCore/File/FileOperationSet.h"

namespace harrowmet {

FileOperationSet::FileOperationSet(const std::vector<FileOperation>& operations) {
    for (FileOperation op : operations) insert(bit(op));
}

FileOperationSet::FileOperationSet(const std::vector<FileOperationSet>& sets) {
    for (FileOperationSet s : sets) insert(s);
}

std::vector<FileOperation> FileOperationSet::operations() const {
    std::vector<FileOperation> out;
    // Walks the fixed case list rather than the bits, which gives a stable order.
    for (FileOperation op : fileOperationAllCases)
        if (contains(op)) out.push_back(op);
    return out;
}

}  // namespace harrowmet
