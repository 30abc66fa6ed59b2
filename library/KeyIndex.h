// CKeyIndex: finds the first record of a CLinkList whose text key equals a given one
// (letters A-Z compared without case, as String's == does) without walking the list for
// every lookup. Reading a file adds one record per line after a lookup for its key; a
// walk per line makes a hostile file with many distinct keys cost quadratic time.
#ifndef ZEP_LIBRARY_KEYINDEX_H
#define ZEP_LIBRARY_KEYINDEX_H

#include <string>
#include <unordered_map>

#include "XString.h"
#include "lists.h"

// `Key` gives a record's key (a String or a reference to one). Short lists are simply walked, so
// every lookup sees keys exactly as they are now. Longer ones are looked up in a map built from the
// list, rebuilt whenever the list's nodes changed since (its change count) and whenever a found
// record no longer has the key it was filed under; a key a caller changed in place on a record that
// is not found is seen at the list's next change.
template <class T, auto Key>
class CKeyIndex {
  public:
    T* Find(const CLinkList<T>& list, const String& key) {
        if (list.size() <= kWalkLimit) {
            for (CListNode<T>* node = list.Front(); node; node = node->next)
                if (Key(node->data) == key) return node->data;
            return nullptr;
        }
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (attempt == 1 || m_changes != list.Changes() || !m_built) Rebuild(list);
            auto found = m_map.find(Fold(key));
            if (found == m_map.end()) return nullptr;
            if (Key(found->second) == key) return found->second;
        }
        return nullptr;
    }

    // Files a record just appended (push_back) to the list, if the index was current.
    void Appended(const CLinkList<T>& list, T* record) {
        if (!m_built || m_changes + 1 != list.Changes()) return;  // rebuilt at the next Find
        m_map.emplace(Fold(Key(record)), record);
        m_changes = list.Changes();
    }

  private:
    static constexpr int kWalkLimit = 64;

    static std::string Fold(const std::string& s) {
        std::string folded = s;
        for (char& c : folded)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
        return folded;
    }

    void Rebuild(const CLinkList<T>& list) {
        m_map.clear();
        // The first record of a key wins, as a walk would find it.
        for (CListNode<T>* node = list.Front(); node; node = node->next)
            m_map.emplace(Fold(Key(node->data)), node->data);
        m_changes = list.Changes();
        m_built = true;
    }

    std::unordered_map<std::string, T*> m_map;
    unsigned long m_changes = 0;
    bool m_built = false;
};

#endif  // ZEP_LIBRARY_KEYINDEX_H
