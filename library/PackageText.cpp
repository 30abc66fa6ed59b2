// The values and files sections as text: writing them from the record and reading them
// back line by line, for the base record and the script package.

#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "7Decoder.h"
#include "IOUtil.h"
#include "PackageInternal.h"
#include "ZepFile.h"

// ---------------------------------------------------------------------------
// Values section

String CBaseFile::CreateValuesLine() {
    String text;
    auto always = [&text](const char* key, const String& value) {
        text += key;
        text += zep::EncodeValue(value);
        text += "\n";
    };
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

    auto texts = [&ifSet](CLinkList<SInstallText>& list, const char* afterKey,
                          const char* beforeKey) {
        for (CListNode<SInstallText>* node = list.Front(); node; node = node->next) {
            const SInstallText* t = node->data;
            if (!t->After.empty()) ifSet(afterKey, t->Language + "|" + t->After);
            if (!t->Before.empty()) ifSet(beforeKey, t->Language + "|" + t->Before);
        }
    };
    texts(m_lUninstallText, "UninstallAfter: ", "UninstallBefore: ");
    texts(m_lInstallText, "InstallAfter: ", "InstallBefore: ");

    for (CListNode<SNames>* node = m_lNames.Front(); node; node = node->next)
        always("ScriptName: ", node->data->Language + ":" + node->data->Name);
    return text;
}

bool CBaseFile::ParseValueLine(String line) {
    String key = line.GetToken(1, ' ');
    String value = line.GetToken(2, -1, ' ');

    struct TextKey {
        const char* key;
        String* field;
    };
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
    if (count) {
        m_iNumFiles = 0;
        m_lTotalDataSize = 0;
    }

    // Data that cannot be compressed is still carried: it is listed as it is held, and
    // field 4 always names the entry's own compression. Only entries sourced from disk
    // are ever loaded from disk; package data never names a file to read.
    if (CFile* icon = m_pIconFile.get()) {
        if (!icon->GetData() && icon->HasSourcePath()) icon->ReadFromFile();
        icon->CompressData(m_iDataCompression, progress);
        if (zep::HoldsData(icon)) {
            text += String("Icon:") + String(icon->GetDataSize() + 4) + ":" +
                    String(zep::SizeBeforeCompression(icon)) + ":" +
                    String(icon->GetCompressionType()) + ":" + m_sIconExt + "\n";
            if (count) {
                ++m_iNumFiles;
                m_lTotalDataSize += icon->GetDataSize() + 4;
            }
        }
    }

    for (CListNode<CFile>* node = m_lFiles.Front(); node; node = node->next) {
        CFile* file = node->data;
        if (progress) progress->DoingFile(file);
        if (!file->GetData() && file->HasSourcePath()) {
            if (!file->ReadFromFile() && file->GetLastError() == 1 && !file->CompressFile(progress))
                continue;
        }
        if (!zep::HoldsData(file)) continue;
        file->CompressData(m_iDataCompression, progress);
        if (!zep::IsListed(file)) continue;

        String type = GetFileTypeString(file->GetFileType());
        if (file->GetShared()) type = "$" + type;
        text += type + ":" + String(file->GetDataSize() + 4) + ":" +
                String(zep::SizeBeforeCompression(file)) + ":" +
                String(file->GetCompressionType()) + ":" +
                String(static_cast<long>(file->GetCreationTime())) + ":" +
                (file->GetCompressedToFile() ? "1" : "0") + ":" + file->GetName();
        if (!file->GetDir().empty()) text += ":" + file->GetDir();
        text += "\n";
        if (count) {
            ++m_iNumFiles;
            m_lTotalDataSize += file->GetDataSize() + 4;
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
    if (!m_sOtherAuthor.empty() && !m_sOtherName.empty())
        line("AnotherMod: ", m_sOtherAuthor + "|" + m_sOtherName);
    if (m_bCustomStart) text += "CustomStart\n";
    if (m_bPackageUpdate) text += "PackageUpdate\n";
    if (m_bPatch) text += "Patch\n";
    if (m_bForceProfile) text += "ForceProfile\n";
    if (!m_sScriptType.empty()) line("ScriptType: ", m_sScriptType);

    for (CListNode<SSettingType>* node = m_lSettings.Front(); node; node = node->next) {
        SSettingType* s = node->data;
        line("Setting: ", String::Number(s->Type) + "|" + s->Key + "|" + GetSetting(s));
    }
    for (CListNode<SWares>* node = m_lWares.Front(); node; node = node->next) {
        const SWares* w = node->data;
        line("Ware: ", String(w->Type) + ":" + String::Number(w->Value1) + ":" +
                           String::Number(w->Value2) + ":" + String::Number(w->Value3) + ":" +
                           w->ID + ":" + String::Number(w->Value4));
        for (CListNode<SWaresText>* t = w->Texts.Front(); t; t = t->next)
            line("WareText: ", String::Number(t->data->Language) + " " + t->data->Name + "|" +
                                   t->data->Description);
    }
    return text;
}

bool CZepFile::ParseValueLine(String line) {
    String key = line.GetToken(1, ' ');
    String value = line.GetToken(2, -1, ' ');

    if (key == "AnotherMod:") {
        m_sOtherAuthor = value.GetToken(1, '|');
        m_sOtherName = value.GetToken(2, -1, '|');
        return true;
    }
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
    if (key == "WareText:" && m_pLastWare) {
        AddWareText(value);
        return true;
    }
    if (key == "Setting:") {
        int type = value.GetToken(1, '|').ToInt();
        SSettingType* setting = AddSetting(value.GetToken(2, '|'), type);
        if (setting) ConvertSetting(setting, value.GetToken(3, -1, '|'));
        return true;
    }
    return CBaseFile::ParseValueLine(line);
}

// ---------------------------------------------------------------------------
// Files section of a script package

bool CZepFile::ParseFilesLine(String line) {
    if (line.find(':') == std::string::npos) return false;
    String type = line.GetToken(1, ':');
    int stored = line.GetToken(2, ':').ToInt();
    int before = line.GetToken(3, ':').ToInt();
    int compression = line.GetToken(4, ':').ToInt();

    if (type == "Icon") {
        m_sIconExt = line.GetToken(5, ':');
        auto icon = std::make_unique<CFile>();
        icon->SetDataSize(static_cast<long>(stored) - 4);
        icon->SetCompressionType(compression);
        icon->SetUncompressedSize(before);
        m_pIconFile = std::move(icon);
        return true;
    }

    long created = line.GetToken(5, ':').ToLong();
    bool toFile = line.GetToken(6, ':').ToInt() == 1;
    String name = line.GetToken(7, ':');
    String dir = line.GetToken(8, ':');
    if (name.empty()) return true;

    bool shared = false;
    if (!type.empty() && type[0] == '$') {
        type = type.substr(1);
        shared = true;
    }
    int fileType = GetFileTypeFromString(type);
    if (fileType == FILETYPE_NONE) return false;

    auto* file = new CFile;
    file->SetFileType(fileType);
    file->SetCreationTime(static_cast<time_t>(created));
    file->SetName(name);
    file->SetDir(dir);
    file->SetDataSize(static_cast<long>(stored) - 4);
    file->SetCompressionType(compression);
    file->SetUncompressedSize(before);
    file->SetShared(shared);
    file->SetCompressedToFile(toFile);
    m_lFiles.push_back(file);
    return true;
}
