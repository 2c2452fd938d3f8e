// The card's persistent state as JSON: what the module saves after a change
// and lays over a freshly built card when it loads a card file.
#include "emu/IsoCard.h"

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

namespace fenrola::testbed {

// Saves only what can change after Build: valid keys as hex PKCS#8, each EF's content by path, and
// each PIN's value, retry count and terminated flag. The tree shape, access rules and maxRetries
// are not written and must come from Build.
std::string IsoCard::Serialize() const {
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> w(buffer);
    w.StartObject();
    w.Key("format");
    w.String("fenrola-testbed-card/1");
    w.Key("kind");
    w.String(CardKindName(kind_));
    w.Key("chipId");
    w.String(ToHex(chipId_).c_str());
    w.Key("keys");
    w.StartObject();
    for (const auto& [name, key] : keys_) {
        // An invalid key is omitted, so Restore leaves the key Build made in place.
        if (!key.Valid()) continue;
        w.Key(name.c_str());
        w.String(ToHex(key.Pkcs8()).c_str());
    }
    w.EndObject();
    w.Key("files");
    w.StartArray();
    mf_->Walk([&](const FileNode* n) {
        // DFs hold no content of their own, so only EFs are listed.
        if (n->type == FileNode::Type::Df) return;
        w.StartObject();
        w.Key("path");
        w.String(n->Path().c_str());
        if (n->type == FileNode::Type::Binary) {
            w.Key("data");
            w.String(ToHex(n->data).c_str());
        } else {
            w.Key("records");
            w.StartArray();
            for (const Bytes& r : n->records) w.String(ToHex(r).c_str());
            w.EndArray();
        }
        w.EndObject();
    });
    w.EndArray();
    w.Key("pins");
    w.StartArray();
    mf_->Walk([&](const FileNode* n) {
        for (const auto& [ref, pin] : n->pins) {
            w.StartObject();
            w.Key("df");
            w.String(n->Path().c_str());
            w.Key("ref");
            w.String(ToHex(Bytes{ref}).c_str());
            w.Key("value");
            // The PIN value is written as its plain digits.
            w.String(pin.value.c_str());
            w.Key("retries");
            w.Int(pin.retries);
            w.Key("terminated");
            w.Bool(pin.terminated);
            w.EndObject();
        }
    });
    w.EndArray();
    w.EndObject();
    return buffer.GetString();
}

bool IsoCard::Restore(const std::string& serialized, std::string& error) {
    rapidjson::Document doc;
    // Restore must run on a freshly built card, since every path in the state has to resolve
    // through Find. The format, kind and chipId fields are not checked here.
    doc.Parse(serialized.c_str(), serialized.size());
    if (doc.HasParseError() || !doc.IsObject()) {
        error = "card state is not a JSON object";
        return false;
    }
    // Copies with the explicit length, so a JSON string with embedded NULs is not cut short.
    auto str = [&](const rapidjson::Value& obj, const char* name, std::string& out) {
        auto m = obj.FindMember(name);
        if (m == obj.MemberEnd() || !m->value.IsString()) return false;
        out.assign(m->value.GetString(), m->value.GetStringLength());
        return true;
    };
    // Keys are optional. Only "sig" and "dec" holding hex PKCS#8 EC keys are accepted, and each
    // replaces the built key.
    if (doc.HasMember("keys")) {
        const rapidjson::Value& keys = doc["keys"];
        if (!keys.IsObject()) {
            error = "\"keys\" is not an object";
            return false;
        }
        for (auto m = keys.MemberBegin(); m != keys.MemberEnd(); ++m) {
            std::string name(m->name.GetString(), m->name.GetStringLength());
            Bytes der;
            EcKey key;
            if (name != "sig" && name != "dec") {
                error = "unknown key \"" + name + "\"";
                return false;
            }
            if (!m->value.IsString() || !FromHex(m->value.GetString(), der) || !EcKey::FromPkcs8(der, key)) {
                error = "key \"" + name + "\" is not an EC P-256 private key";
                return false;
            }
            keys_[name] = std::move(key);
        }
    }
    auto files = doc.FindMember("files");
    if (files == doc.MemberEnd() || !files->value.IsArray()) {
        error = "\"files\" is missing or not an array";
        return false;
    }
    // Changes made before a bad entry stay applied when Restore returns false with its message.
    for (const auto& f : files->value.GetArray()) {
        std::string path, hex;
        if (!f.IsObject() || !str(f, "path", path)) {
            error = "a file entry has no path";
            return false;
        }
        FileNode* node = Find(path);
        if (!node || node->type == FileNode::Type::Df) {
            error = "unknown file " + path;
            return false;
        }
        if (node->type == FileNode::Type::Binary) {
            Bytes data;
            // The content must match the built size exactly, keeping the fixed-size rule that
            // UpdateBinary relies on.
            if (!str(f, "data", hex) || !FromHex(hex, data) || data.size() != node->data.size()) {
                error = "file " + path + " has no data of its size";
                return false;
            }
            node->data = data;
        } else {
            auto recs = f.FindMember("records");
            if (recs == f.MemberEnd() || !recs->value.IsArray()) {
                error = "file " + path + " has no records";
                return false;
            }
            std::vector<Bytes> records;
            for (const auto& r : recs->value.GetArray()) {
                Bytes data;
                // Each record must be 1 to 254 bytes; an empty array is accepted and leaves the
                // file with no records.
                if (!r.IsString() || !FromHex(r.GetString(), data) || data.empty() || data.size() > 254) {
                    error = "file " + path + " has a bad record";
                    return false;
                }
                records.push_back(data);
            }
            node->records = records;
        }
    }
    auto pins = doc.FindMember("pins");
    if (pins == doc.MemberEnd() || !pins->value.IsArray()) {
        error = "\"pins\" is missing or not an array";
        return false;
    }
    for (const auto& p : pins->value.GetArray()) {
        std::string dfPath, refHex, value;
        Bytes ref;
        if (!p.IsObject() || !str(p, "df", dfPath) || !str(p, "ref", refHex) || !FromHex(refHex, ref) ||
            ref.size() != 1) {
            error = "a PIN entry has no df or ref";
            return false;
        }
        FileNode* df = Find(dfPath);
        // The count check comes before operator[], so a state file can update PINs Build created
        // but never add new ones.
        if (!df || df->pins.count(ref[0]) == 0) {
            error = "unknown PIN " + refHex + " in " + dfPath;
            return false;
        }
        Pin& pin = df->pins[ref[0]];
        auto retries = p.FindMember("retries");
        auto terminated = p.FindMember("terminated");
        // The value is up to 14 decimal digits, and empty means unset; retries must lie in 0 to
        // the built maxRetries.
        if (!str(p, "value", value) || value.size() > 14 ||
            value.find_first_not_of("0123456789") != std::string::npos || retries == p.MemberEnd() ||
            !retries->value.IsInt() || retries->value.GetInt() < 0 || retries->value.GetInt() > pin.maxRetries ||
            terminated == p.MemberEnd() || !terminated->value.IsBool()) {
            error = "PIN " + refHex + " in " + dfPath + " is malformed";
            return false;
        }
        pin.value = value;
        pin.retries = retries->value.GetInt();
        pin.terminated = terminated->value.GetBool();
    }
    // The generation is left unchanged by a restore.
    return true;
}

} // namespace fenrola::testbed
