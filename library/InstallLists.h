// The two lists an installation keeps in step: the caller's list of installed files,
// indexed by place, and the package's own Files while entries move between them.
#ifndef ZEP_LIBRARY_INSTALLLISTS_H
#define ZEP_LIBRARY_INSTALLLISTS_H

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "File.h"
#include "PackageInternal.h"
#include "XString.h"
#include "lists.h"

namespace zep {

// The caller's list of installed files, with its entries found by place (type, folder and
// name as MatchFile compares them) and by pointer, so that no step walks the list: a
// package of n files installs in time linear in n. The list owns what it holds; without a
// list the index is empty and nothing is ever listed.
class InstalledIndex {
  public:
    explicit InstalledIndex(CLinkList<CFile>* list) : list_(list) {
        if (!list_) return;
        for (CListNode<CFile>* node = list_->Front(); node; node = node->next)
            nodesOf_[node->data].push_back(node);
        Rebuild();
    }

    bool Active() const { return list_ != nullptr; }
    bool Holds(const CFile* file) const { return nodesOf_.count(file) != 0; }

    // The first listed entry with the place of `file`, or none.
    CFile* Match(const CFile* file) {
        if (!list_) return nullptr;
        // The entry itself may be listed already and have changed its place since.
        if (Holds(file) && keyOf_[file] != Key(file)) Rebuild();
        auto found = byKey_.find(Key(file));
        return found == byKey_.end() ? nullptr : found->second;
    }

    // Appends `file`; the list owns it from now on.
    void Append(CFile* file) {
        nodesOf_[file].push_back(list_->push_back(file));
        const std::string key = Key(file);
        keyOf_[file] = key;
        byKey_.emplace(key, file);  // an earlier entry of the same place stays first
    }

    // Every node holding `from` holds `to` instead, and the list owns `to`. The list gives
    // `from` up and hands it back (null when it did not hold it).
    std::unique_ptr<CFile> Replace(CFile* from, CFile* to) {
        auto at = nodesOf_.find(from);
        if (at == nodesOf_.end() || from == to) return nullptr;
        std::vector<CListNode<CFile>*> nodes = std::move(at->second);
        nodesOf_.erase(at);
        for (CListNode<CFile>* node : nodes) list_->Set(node, to);
        std::vector<CListNode<CFile>*>& toNodes = nodesOf_[to];
        toNodes.insert(toNodes.end(), nodes.begin(), nodes.end());
        const std::string key = keyOf_[from];
        keyOf_.erase(from);
        if (key != Key(to)) {
            Rebuild();
        } else {
            // `to` takes the place of `from`, which was filed under the same key.
            keyOf_[to] = key;
            auto filed = byKey_.find(key);
            if (filed != byKey_.end() && filed->second == from) filed->second = to;
        }
        return std::unique_ptr<CFile>(from);
    }

    // A listed entry got a new path, which may have changed its place.
    void Refile(const CFile* file) {
        if (Holds(file) && keyOf_[file] != Key(file)) Rebuild();
    }

  private:
    static std::string Key(const CFile* file) { return FileKey(file); }

    // Files every listed entry under its current key; the first of a key wins, as a walk
    // of the list finds it.
    void Rebuild() {
        byKey_.clear();
        keyOf_.clear();
        for (CListNode<CFile>* node = list_->Front(); node; node = node->next) {
            const std::string key = Key(node->data);
            keyOf_[node->data] = key;
            byKey_.emplace(key, node->data);
        }
    }

    CLinkList<CFile>* list_;
    std::unordered_map<const CFile*, std::vector<CListNode<CFile>*>> nodesOf_;
    std::unordered_map<std::string, CFile*> byKey_;
    std::unordered_map<const CFile*, std::string> keyOf_;
};

// The package's Files while it is installed. A place may come to hold a listed entry
// instead of the package's own (an installed copy that stays); no entry is held at two
// places, so that each has one owner at the end.
class PackagePlaces {
  public:
    explicit PackagePlaces(CLinkList<CFile>& files) : files_(files) {
        for (CListNode<CFile>* node = files_.Front(); node; node = node->next)
            held_.insert(node->data);
    }

    bool Holds(const CFile* file) const { return held_.count(file) != 0; }

    // The place `node` holds `installed` instead of its entry; it is dropped instead when
    // another place holds `installed` already.
    void HoldInstead(CListNode<CFile>* node, CFile* installed) {
        held_.erase(node->data);
        if (held_.insert(installed).second) {
            files_.Set(node, installed);
        } else {
            files_.remove(node, true);
        }
    }

    // Ends the installation, complete or stopped: every entry lets go of its data block and
    // keeps the size and compression it has (those the files list gave it when its block
    // lies in the package file `packageFile`), so it can be read and installed again. After
    // a stop, an entry whose block lies in no package file keeps it: it is the only copy.
    // Then the entries the installed list holds leave the package, the list owns them.
    void Finish(const InstalledIndex& index, bool complete, const String& packageFile) {
        for (CListNode<CFile>* node = files_.Front(); node; node = node->next) {
            CFile* file = node->data;
            if (complete || ReadsAgain(file, packageFile))
                ForgetBlock(file, file->GetDataSize(), file->GetCompressionType());
        }
        if (!index.Active()) return;
        CListNode<CFile>* node = files_.Front();
        while (node) {
            CListNode<CFile>* following = node->next;
            if (index.Holds(node->data)) files_.remove(node, true);
            node = following;
        }
    }

  private:
    CLinkList<CFile>& files_;
    std::unordered_set<const CFile*> held_;
};

}  // namespace zep

#endif  // ZEP_LIBRARY_INSTALLLISTS_H
