// The values and files sections as text: writing them from the record and reading them
// back line by line, for the base record and the script package.

#include <memory>
#include <new>

#include "PackageInternal.h"
#include "ZepFile.h"
#include "ZepFormat.h"

// ---------------------------------------------------------------------------
// Values section

String CBaseFile::CreateValuesLine() {
    // The sequence of calls below is the order of the lines in the section. ParseValueLine picks a
    // field by its key alone, so the base lines can be reordered without changing what it reads.
    String text;
    // Each key literal carries its own colon and one closing blank. The reader splits a line at
    // its first blank, so a key must hold no other.
    auto always = [&text](const char* key, const String& value) {
        text += key;
        text += zep::EncodeValue(value);
        text += "\n";
    };
    // An empty value gets no line at all, so on reading the field keeps whatever it held before.
    auto ifSet = [&always](const char* key, const String& value) {
        if (!value.empty()) always(key, value);
    };
    always("Name: ", m_sName);
    always("Author: ", m_sAuthor);
    always("Version: ", m_sVersion);
    ifSet("Date: ", m_sCreationDate);
    ifSet("WebAddress: ", m_sWebAddress);
    ifSet("WebSite: ", m_sWebSite);
    ifSet("Email: ", m_sEmail);
    ifSet("WebMirror1: ", m_sWebMirror1);
    ifSet("WebMirror2: ", m_sWebMirror2);
    ifSet("Desc: ", m_sDescription);
    always("GameVersion: ", String::Number(m_iGameVersion));

    // Emptiness is tested on the text itself: the joined value has at least the "|" in it, so the
    // check inside ifSet can never drop it. An After text "Done" under language L becomes the
    // value "L|Done".
    auto texts = [&ifSet](CLinkList<SInstallText>& list, const char* afterKey,
                          const char* beforeKey) {
        for (CListNode<SInstallText>* node = list.Front(); node; node = node->next) {
            const SInstallText* t = node->data;
            if (!t->After.empty()) ifSet(afterKey, t->Language + "|" + t->After);
            if (!t->Before.empty()) ifSet(beforeKey, t->Language + "|" + t->Before);
        }
    };
    texts(m_lUninstallText.list(), "UninstallAfter: ", "UninstallBefore: ");
    texts(m_lInstallText.list(), "InstallAfter: ", "InstallBefore: ");

    // The reader splits at the first ":", so a name may hold further colons but a language may
    // not.
    for (CListNode<SNames>* node = m_lNames->Front(); node; node = node->next)
        always("ScriptName: ", node->data->Language + ":" + node->data->Name);
    return text;
}

// True means that the key is known, not that its value made sense; false is kept for keys no
// branch takes.
bool CBaseFile::ParseValueLine(String line) {
    // The key keeps its colon and the value runs to the end of the line, blanks included: "Name:
    // Big Ship" gives "Name:" and "Big Ship".
    String key = line.GetToken(1, ' ');
    String value = line.GetToken(2, -1, ' ');

    struct TextKey {
        const char* key;
        String* field;
    };
    // Points into this object's own fields, so a match is stored straight through the pointer. A
    // new plain text field needs a row here and a line in CreateValuesLine.
    const TextKey plain[] = {
        {"Name:", &m_sName},
        {"Author:", &m_sAuthor},
        {"Version:", &m_sVersion},
        {"Date:", &m_sCreationDate},
        {"WebAddress:", &m_sWebAddress},
        {"WebSite:", &m_sWebSite},
        {"Email:", &m_sEmail},
        {"WebMirror1:", &m_sWebMirror1},
        {"WebMirror2:", &m_sWebMirror2},
    };
    if (key == "GameVersion:") {
        m_iGameVersion = value.ToInt();
        return true;
    }
    for (const TextKey& k : plain) {
        if (key == k.key) {
            *k.field = value;
            return true;
        }
    }
    if (key == "Desc:") {
        m_sDescription = zep::DecodeValue(value);
        return true;
    }

    struct NoteKey {
        const char* key;
        bool before;
        bool install;
    };
    // The two flags are passed on to AddInstallText as they stand. "InstallBefore: L|Hello|there"
    // arrives there as before and install both true, language L and text "Hello|there", since only
    // the first bar separates.
    const NoteKey notes[] = {
        {"UninstallAfter:", false, false},
        {"UninstallBefore:", true, false},
        {"InstallAfter:", false, true},
        {"InstallBefore:", true, true},
    };
    for (const NoteKey& k : notes) {
        if (key == k.key) {
            AddInstallText(k.before, k.install, value.GetToken(1, '|'), value.GetToken(2, -1, '|'));
            return true;
        }
    }
    if (key == "ScriptName:") {
        AddLanguageName(value.GetToken(1, ':'), value.GetToken(2, -1, ':'));
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Files section

String CBaseFile::CreateFilesLine(bool count, CProgressInfo* progress) {
    String text;
    // Starting from zero keeps a repeated call from adding to the last totals. Without `count` the
    // totals stay as they were, yet entries are still loaded and compressed.
    if (count) {
        m_iNumFiles = 0;
        m_lTotalDataSize = 0;
    }

    // Data that cannot be compressed is still carried: it is listed as it is held, and
    // field 4 always names the entry's own compression. Only entries sourced from disk
    // are ever loaded from disk; package data never names a file to read.
    if (CFile* icon = m_pIconFile.get()) {
        if (!icon->GetData() && icon->HasSourcePath()) icon->ReadFromFile();
        // Progress hears of the carried files only: the icon is no step of its own.
        icon->CompressData(m_iDataCompression, nullptr);
        // PackageWriter's WriteBlocks asks the same question of the icon before writing its block;
        // the two tests must stay alike, or lines and blocks no longer pair up.
        if (zep::HoldsData(icon)) {
            text += zep::format::IconLine(icon, m_sIconExt);
            if (count) {
                ++m_iNumFiles;
                // Each block is counted with its length field: blocks of 100 and 50 bytes add up
                // to 150 + 2 * kLengthBytes. The size is taken after CompressData, as that may
                // change it.
                m_lTotalDataSize += icon->GetDataSize() + zep::format::kLengthBytes;
            }
        }
    }

    // List order becomes line order, and WriteBlocks walks the same list to place the data, so the
    // list must not change between the two.
    for (CListNode<CFile>* node = m_lFiles->Front(); node; node = node->next) {
        CFile* file = node->data;
        if (progress) progress->DoingFile(file);
        if (!file->GetData() && file->HasSourcePath()) {
            // CompressFile is tried only when reading failed for want of memory, and the entry is
            // skipped here only if that fails too. After any other read error the HoldsData test
            // below decides.
            if (!file->ReadFromFile() && file->GetLastError() == FILEERR_NOMEMORY &&
                !file->CompressFile(progress))
                continue;
        }
        if (!zep::HoldsData(file)) continue;
        file->CompressData(m_iDataCompression, progress);
        // WriteBlocks uses this same test, so an entry without a line gets no block either.
        if (!zep::IsListed(file)) continue;
        text += zep::format::EntryLine(file);
        if (count) {
            ++m_iNumFiles;
            m_lTotalDataSize += file->GetDataSize() + zep::format::kLengthBytes;
        }
    }
    return text;
}

// ---------------------------------------------------------------------------
// Values section of a script package

String CZepFile::CreateValuesLine() {
    String text = CBaseFile::CreateValuesLine();
    auto line = [&text](const String& key, const String& value) {
        text += key;
        text += zep::EncodeValue(value);
        text += "\n";
    };
    // The pair is written only when both halves are set; one alone is left out.
    if (!m_sOtherAuthor.empty() && !m_sOtherName.empty())
        line("AnotherMod: ", m_sOtherAuthor + "|" + m_sOtherName);
    // The flags are bare words without colon or value, and an unset flag has no line.
    if (m_bCustomStart) text += "CustomStart\n";
    if (m_bPackageUpdate) text += "PackageUpdate\n";
    if (m_bPatch) text += "Patch\n";
    if (m_bForceProfile) text += "ForceProfile\n";
    if (!m_sScriptType.empty()) line("ScriptType: ", m_sScriptType);

    // Written as type, key and value between bars. The value comes last because the reader takes
    // everything after the second bar as value, so a key must not hold one.
    for (CListNode<SSettingType>* node = m_lSettings->Front(); node; node = node->next) {
        SSettingType* s = node->data;
        line("Setting: ", String::Number(s->Type) + "|" + s->Key + "|" + GetSetting(s));
    }
    for (CListNode<SWares>* node = m_lWares->Front(); node; node = node->next) {
        const SWares* w = node->data;
        // ID stands between the third and the fourth number: type t, values 1 to 4 and ID X give
        // "t:1:2:3:X:4".
        line("Ware: ", String(w->Type) + ":" + String::Number(w->Value1) + ":" +
                           String::Number(w->Value2) + ":" + String::Number(w->Value3) + ":" +
                           w->ID + ":" + String::Number(w->Value4));
        // These lines name no ware, so they must directly follow the Ware line they belong to; the
        // reader goes by m_pLastWare.
        for (CListNode<SWaresText>* t = w->Texts.Front(); t; t = t->next)
            line("WareText: ", String::Number(t->data->Language) + " " + t->data->Name + "|" +
                                   t->data->Description);
    }
    return text;
}

// Takes the script package's own keys first and leaves the rest to the base record, so false means
// that neither knows the line.
bool CZepFile::ParseValueLine(String line) {
    String key = line.GetToken(1, ' ');
    String value = line.GetToken(2, -1, ' ');

    if (key == "AnotherMod:") {
        m_sOtherAuthor = value.GetToken(1, '|');
        m_sOtherName = value.GetToken(2, -1, '|');
        return true;
    }
    // The flags are compared with the whole line, so "Patch 1" does not set one and ends as an
    // unknown line.
    if (line == "CustomStart") {
        m_bCustomStart = true;
        return true;
    }
    if (line == "PackageUpdate") {
        m_bPackageUpdate = true;
        return true;
    }
    if (line == "Patch") {
        m_bPatch = true;
        return true;
    }
    if (line == "ForceProfile") {
        m_bForceProfile = true;
        return true;
    }
    if (key == "ScriptType:") {
        m_sScriptType = value;
        return true;
    }
    if (key == "Ware:") {
        AddWare(value);
        return true;
    }
    // With no ware read yet, the line falls through to the base parser, which does not know the
    // key and returns false.
    if (key == "WareText:" && m_pLastWare) {
        AddWareText(value);
        return true;
    }
    if (key == "Setting:") {
        int type = value.GetToken(1, '|').ToInt();
        SSettingType* setting = AddSetting(value.GetToken(2, '|'), type);
        // When AddSetting gives null the value is dropped, but the line still counts as known.
        if (setting) ConvertSetting(setting, value.GetToken(3, -1, '|'));
        return true;
    }
    return CBaseFile::ParseValueLine(line);
}

// ---------------------------------------------------------------------------
// Files section of a script package

bool CZepFile::ParseFilesLine(String line) {
    zep::format::FileLine parsed;
    if (!zep::format::ParseFileLine(line, &parsed).ok()) return false;
    // Only the description is filled in here, not the data itself. A later icon line replaces an
    // earlier icon, and m_sIconExt changes only once the new object exists.
    if (parsed.icon) {
        auto icon = std::unique_ptr<CFile>(new (std::nothrow) CFile);
        if (!icon) return false;
        m_sIconExt = parsed.iconExt;
        icon->SetDataSize(parsed.DataSize());
        icon->SetCompressionType(parsed.compression);
        icon->SetUncompressedSize(parsed.sizeBefore);
        m_pIconFile = std::move(icon);
        return true;
    }
    // A well-formed line without a name is accepted but adds no entry.
    if (!parsed.hasName) return true;

    // Held by a bare pointer until Adopt hands it to the list, so a return added in between would
    // leak it.
    auto* file = new (std::nothrow) CFile;
    if (!file) return false;
    file->SetFileType(parsed.fileType);
    file->SetCreationTime(static_cast<time_t>(parsed.created));
    file->SetName(parsed.name);
    file->SetDir(parsed.dir);
    file->SetDataSize(parsed.DataSize());
    file->SetCompressionType(parsed.compression);
    file->SetUncompressedSize(parsed.sizeBefore);
    file->SetShared(parsed.shared);
    file->SetCompressedToFile(parsed.compressedToFile);
    m_lFiles.Adopt(file);
    return true;
}
