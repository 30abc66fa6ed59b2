// The script package: its own values, the other mod, checks, wares and settings.

#include <string>

#include "PackageInternal.h"
#include "ZepFile.h"

// Texts holds bare pointers to the SWaresText objects AddWareText creates with new, so they have
// to be released along with the ware.
SWares::~SWares() {
    zep::ReleaseAll(Texts);
}

// ---------------------------------------------------------------------------
// CZepFile: construction and whole record

CZepFile::CZepFile() = default;

// The lists release what they hold.
CZepFile::~CZepFile() = default;

// Empties this class's own lists before handing over to the base class. Wares go through
// ClearWares so that m_pLastWare is reset with them.
void CZepFile::Delete() {
    ClearWares();
    ClearNames();
    ClearSettings();
    CBaseFile::Delete();
}

// Only drops the m_pLastWare pointer and releases no ware: the wares themselves stay in m_lWares
// until ClearWares or Delete.
void CZepFile::SetDefaults() {
    m_bPackageUpdate = false;
    m_bCustomStart = false;
    m_bPatch = false;
    m_bForceProfile = false;
    m_pLastWare = nullptr;
    CBaseFile::SetDefaults();
}

// ---------------------------------------------------------------------------
// Script type, the other mod, checks

void CZepFile::SetAnotherMod(String name, String author) {
    m_sOtherName = name;
    m_sOtherAuthor = author;
}

// Both name and author must be set; with only one of them the package does not count as made for
// another mod.
bool CZepFile::IsAnotherMod() const {
    return !m_sOtherName.empty() && !m_sOtherAuthor.empty();
}

// Fake patches share the mod file type, so they are skipped explicitly and cannot satisfy the
// match.
bool CZepFile::IsMatchingMod(String mod) {
    for (CListNode<CFile>* node = m_lFiles->Front(); node; node = node->next) {
        CFile* file = node->data;
        if (file->GetFileType() != FILETYPE_MOD || file->IsFakePatch()) continue;
        if (file->GetBaseName() == mod) return true;
    }
    return false;
}

// Recomputes m_bSigned from the current contents. A ware, the patch flag or the custom start flag
// rules it out at once; otherwise every file must be of one of the five types listed below, and a
// package with no files passes. The stored flag does not follow later changes until this runs
// again.
bool CZepFile::UpdateSigned() {
    if (!m_lWares->empty() || m_bPatch || m_bCustomStart) {
        m_bSigned = false;
        return m_bSigned;
    }
    m_bSigned = true;
    for (CListNode<CFile>* node = m_lFiles->Front(); node; node = node->next) {
        switch (node->data->GetFileType()) {
            case FILETYPE_EXTRA:
            case FILETYPE_TEXT:
            case FILETYPE_SOUND:
            case FILETYPE_SCREEN:
            case FILETYPE_README:
                break;
            // One file of any other type decides the result, so the rest need no look.
            default:
                m_bSigned = false;
                return m_bSigned;
        }
    }
    return m_bSigned;
}

// One readme with a usable file pointer is enough, whatever state the others are in; no readme at
// all gives false.
bool CZepFile::CheckValidReadmes() {
    for (CListNode<CFile>* node = m_lFiles->Front(); node; node = node->next) {
        CFile* file = node->data;
        if (file->GetFileType() == FILETYPE_README && file->CheckValidFilePointer()) return true;
    }
    return false;
}

// The other mod is tested first, so without one the files are not looked at.
CustomStartCheck CZepFile::CheckValidCustomStart() {
    if (!IsAnotherMod()) return CustomStartCheck::kNotForAnotherMod;
    static const std::string kSuffix = ".initplayership";
    for (CListNode<CFile>* node = m_lFiles->Front(); node; node = node->next) {
        CFile* file = node->data;
        if (file->GetFileType() != FILETYPE_SCRIPT) continue;
        std::string name = file->GetName().lower();
        size_t dot = name.rfind('.');
        // Only the last extension is cut: "Galaxy.InitPlayerShip.xml" becomes
        // "galaxy.initplayership" and matches, while a bare "galaxy.initplayership" shrinks to
        // "galaxy" and does not.
        if (dot != std::string::npos) name.resize(dot);
        if (name.size() >= kSuffix.size() &&
            name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
            return CustomStartCheck::kHasStartScript;
    }
    return CustomStartCheck::kNoStartScript;
}

// ---------------------------------------------------------------------------
// Wares

void CZepFile::AddWare(String definition) {
    // Fields are split at ':', counted from 1: "a:100:5:2:SS_X:7" gives Type 'a', Value1 100,
    // Value2 5, Value3 2, ID "SS_X" and Value4 7. Only the first character of the type field is
    // kept, or 0 when it is empty.
    auto* ware = new SWares;
    String type = definition.GetToken(1, ':');
    ware->Type = type.empty() ? 0 : type[0];
    ware->Value1 = definition.GetToken(2, ':').ToLong();
    ware->Value2 = definition.GetToken(3, ':').ToInt();
    ware->Value3 = definition.GetToken(4, ':').ToInt();
    ware->ID = definition.GetToken(5, ':');
    ware->Value4 = definition.GetToken(6, ':').ToInt();
    m_lWares.Adopt(ware);
    // Text definitions that follow name no ware, so they attach to the one remembered here.
    m_pLastWare = ware;
}

// Takes ownership of the ware and replaces a held one with the same ID. m_pLastWare is not moved
// to it, so AddWareText(String) does not write to wares added this way.
void CZepFile::AddWare(SWares* ware) {
    if (!ware) return;
    ware->ID = ware->ID.Remove(' ').upper();
    // This pass must come before the ID comparison: a ware already in the list would match its own
    // ID there and be released, then adopted again as a dangling pointer.
    for (CListNode<SWares>* node = m_lWares->Front(); node; node = node->next) {
        if (node->data == ware) return;  // already held
    }
    for (CListNode<SWares>* node = m_lWares->Front(); node; node = node->next) {
        SWares* old = node->data;
        if (old->ID == ware->ID) {
            if (old == m_pLastWare) m_pLastWare = nullptr;
            m_lWares.Release(old);
            // The node just released must not be used to step on, so the loop ends here.
            break;
        }
    }
    m_lWares.Adopt(ware);
}

// Folds each stored ID it passes to upper case in place, but compares `id` as given, so callers
// must pass it in upper case.
SWares* CZepFile::FindWare(String id) {
    for (CListNode<SWares>* node = m_lWares->Front(); node; node = node->next) {
        SWares* ware = node->data;
        ware->ID.ToUpper();
        if (ware->ID == id) return ware;
    }
    return nullptr;
}

void CZepFile::RemoveWare(String id) {
    SWares* ware = FindWare(id);
    if (!ware) return;
    // Cleared before the release, or the next AddWareText(String) would write through a dangling
    // pointer.
    if (ware == m_pLastWare) m_pLastWare = nullptr;
    m_lWares.Release(ware);
}

void CZepFile::ClearWares() {
    m_lWares.Clear();
    m_pLastWare = nullptr;
}

// Without a remembered ware the text is dropped silently. "44 Big Gun|Fires far" gives language
// 44, name "Big Gun" and description "Fires far": only the first space ends the language, so the
// name may hold spaces.
void CZepFile::AddWareText(String definition) {
    if (!m_pLastWare) return;
    auto* text = new SWaresText;
    text->Language = definition.GetToken(1, ' ').ToInt();
    String rest = definition.GetToken(2, -1, ' ');
    text->Name = rest.GetToken(1, '|');
    text->Description = rest.GetToken(2, -1, '|');
    m_pLastWare->Texts.push_back(text);
}

// Keeps one text per language: an existing entry is overwritten in place, and a new one is made
// only when the language is not there yet.
void CZepFile::AddWareText(SWares* ware, int language, String name, String description) {
    if (!ware) return;
    for (CListNode<SWaresText>* node = ware->Texts.Front(); node; node = node->next) {
        if (node->data->Language == language) {
            node->data->Name = name;
            node->data->Description = description;
            return;
        }
    }
    auto* text = new SWaresText;
    text->Language = language;
    text->Name = name;
    text->Description = description;
    ware->Texts.push_back(text);
}

void CZepFile::RemoveWareText(String id, int language) {
    SWares* ware = FindWare(id);
    if (!ware) return;
    for (CListNode<SWaresText>* node = ware->Texts.Front(); node; node = node->next) {
        if (node->data->Language == language) {
            zep::ReleaseOne(ware->Texts, node->data);
            return;
        }
    }
}

void CZepFile::ClearWareText(SWares* ware) {
    if (ware) zep::ReleaseAll(ware->Texts);
}

// An unknown ID yields null from FindWare, which the overload above accepts and ignores.
void CZepFile::ClearWareText(String id) {
    ClearWareText(FindWare(id));
}

// ---------------------------------------------------------------------------
// Settings

SSettingType* CZepFile::AddSetting(String key, int type) {
    // Stripped before the lookup, so "a|b" and "ab" are the same key. A key already present
    // returns null, not the existing setting.
    key.RemoveChar('|');
    if (m_indexes->settings.Find(m_lSettings.list(), key)) return nullptr;
    SSettingType* setting = nullptr;
    switch (type) {
        case SETTING_INTEGER:
            setting = new SSettingInteger;
            break;
        case SETTING_STRING:
            setting = new SSettingString;
            break;
        case SETTING_CHECK:
            setting = new SSettingCheck;
            break;
        // Nothing has been allocated or listed yet, so an unknown type leaves the package as it
        // was.
        default:
            return nullptr;
    }
    setting->Key = key;
    m_lSettings.Adopt(setting);
    // Told after the list has taken the setting, so that the lookup at the top finds this key next
    // time.
    m_indexes->settings.Appended(m_lSettings.list(), setting);
    return setting;
}

// The casts are unchecked: Type must agree with the object's real class. Unknown types leave the
// setting unchanged.
void CZepFile::ConvertSetting(SSettingType* setting, String value) {
    if (!setting) return;
    switch (setting->Type) {
        case SETTING_INTEGER:
            static_cast<SSettingInteger*>(setting)->Value = value.ToInt();
            break;
        case SETTING_STRING:
            static_cast<SSettingString*>(setting)->Value = value;
            break;
        case SETTING_CHECK:
            static_cast<SSettingCheck*>(setting)->Value = value.ToBool();
            break;
        default:
            break;
    }
}

// The reverse of ConvertSetting: a check becomes "1" or "0". An empty result may mean a null
// setting, an unknown type or a string setting that is empty.
String CZepFile::GetSetting(SSettingType* setting) {
    if (!setting) return String();
    switch (setting->Type) {
        case SETTING_INTEGER:
            return String::Number(static_cast<SSettingInteger*>(setting)->Value);
        case SETTING_STRING:
            return static_cast<SSettingString*>(setting)->Value;
        case SETTING_CHECK:
            return static_cast<SSettingCheck*>(setting)->Value ? "1" : "0";
        default:
            return String();
    }
}

void CZepFile::ClearSettings() {
    m_lSettings.Clear();
}
