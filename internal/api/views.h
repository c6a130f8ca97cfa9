// The bodies of the device and interface operations.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "httpapi/httpapi.h"
#include "snmp/v3.h"
#include "store/store.h"

namespace orvo::api {

inline const std::vector<std::string> kReachabilityStates = {"up", "down", "warning", "unknown", "maintenance"};
inline const std::vector<std::string> kDeviceKinds = {"network", "vm", "container", "check_only"};
// The longest search text: a search is a substring match, and far longer
// patterns only load the database (SQLite refuses them past 50,000).
inline constexpr int64_t kMaxSearchText = 256;
// The most addresses one device is added with; discovery tries them in turn.
inline constexpr int64_t kMaxAddresses = 256;
// The longest name, site and role of a device, in characters: what every
// inventory database holds alike (MySQL's VARCHAR(255) counts characters,
// as the schema's maxLength does), so that one text is taken or refused
// the same way on each.
inline constexpr int64_t kMaxFreeText = 255;
// ifOperStatus unknown(4): what the views show for a device that is down.
inline constexpr int64_t kOperUnknown = 4;

// What the views document of interface status and rates.
inline constexpr const char* kOperStatusDoc =
    "ifOperStatus: 1 up, 2 down, 3 testing, 4 unknown, 5 dormant, 6 notPresent, 7 lowerLayerDown. 4 (unknown) while "
    "the device is down: the status last discovered is not current.";
inline constexpr const char* kLiveRateDoc =
    " over 5 minutes; null when unknown or unreliable, when the interface's newest sample is older than twice its "
    "device's poll interval (and the seconds a sample takes to reach the store), and while the device is down.";

struct DeviceRef {
    static constexpr const char* kSchemaName = "DeviceRef";
    std::string Slug, Name;
    static void Describe(httpapi::Fields<DeviceRef>& f) {
        f.Field("slug", &DeviceRef::Slug);
        f.Field("name", &DeviceRef::Name);
    }
};

struct GroupView {
    static constexpr const char* kSchemaName = "GroupView";
    std::string ID, Name, Kind;
    static void Describe(httpapi::Fields<GroupView>& f) {
        f.Field("id", &GroupView::ID);
        f.Field("name", &GroupView::Name);
        f.Field("kind", &GroupView::Kind).Enum({"site", "customer", "role", "custom"});
    }
};

struct InterfaceView {
    static constexpr const char* kSchemaName = "InterfaceView";
    std::string ID;
    int64_t IfIndex = 0;
    std::string IfName, IfDescr, IfAlias, IfPhysAddr;
    int64_t IfSpeed = 0, IfHighSpeed = 0, IfType = 0, AdminStatus = 0, OperStatus = 0;
    bool HasHCCounters = false, Excluded = false;
    Time FirstSeen, LastDiscovered;
    bool Unreliable = false;
    std::optional<Time> RetiredAt;
    std::optional<double> InBPS, OutBPS, InErrorsPS, OutErrorsPS;
    static void Describe(httpapi::Fields<InterfaceView>& f) {
        f.Field("id", &InterfaceView::ID).Doc("Immutable ULID.");
        f.Field("ifindex", &InterfaceView::IfIndex).Doc("Current ifIndex; may change, the ID does not.");
        f.Field("ifname", &InterfaceView::IfName);
        f.Field("ifdescr", &InterfaceView::IfDescr);
        f.Field("ifalias", &InterfaceView::IfAlias);
        f.Field("ifphysaddr", &InterfaceView::IfPhysAddr);
        f.Field("ifspeed", &InterfaceView::IfSpeed).Doc("bits per second");
        f.Field("ifhighspeed", &InterfaceView::IfHighSpeed).Doc("megabits per second");
        f.Field("iftype", &InterfaceView::IfType);
        f.Field("admin_status", &InterfaceView::AdminStatus).Doc("ifAdminStatus: 1 up, 2 down, 3 testing");
        f.Field("oper_status", &InterfaceView::OperStatus).Doc(kOperStatusDoc);
        f.Field("has_hc_counters", &InterfaceView::HasHCCounters);
        f.Field("excluded", &InterfaceView::Excluded);
        f.Field("first_seen", &InterfaceView::FirstSeen);
        f.Field("last_discovered", &InterfaceView::LastDiscovered);
        f.Field("unreliable", &InterfaceView::Unreliable)
            .Doc("Counters cannot be trusted (32-bit counters on a fast link); no rate is reported.");
        f.Field("retired_at", &InterfaceView::RetiredAt).Nullable();
        f.Field("in_bps", &InterfaceView::InBPS).Nullable().Doc(std::string("Inbound bits per second") + kLiveRateDoc);
        f.Field("out_bps", &InterfaceView::OutBPS).Nullable().Doc(std::string("Outbound bits per second") + kLiveRateDoc);
        f.Field("in_errors_ps", &InterfaceView::InErrorsPS)
            .Nullable()
            .Doc(std::string("Inbound errors per second") + kLiveRateDoc);
        f.Field("out_errors_ps", &InterfaceView::OutErrorsPS)
            .Nullable()
            .Doc(std::string("Outbound errors per second") + kLiveRateDoc);
    }
};

struct DeviceView {
    static constexpr const char* kSchemaName = "DeviceView";
    std::string Slug, Name, Kind, Site, Role, Profile;
    bool Enabled = false;
    std::string MgmtIP;
    std::vector<std::string> Addresses;
    std::string SNMPVersion;
    std::string SysName, SysObjectID, SysDescr, HWSerial;
    std::optional<double> UptimeSeconds;
    std::string Reachability, PollState;
    std::vector<std::string> Warnings;
    std::optional<Time> LastSeen;
    Time CreatedAt;
    std::optional<Time> RetiredAt;
    std::vector<DeviceRef> Parents;
    std::vector<GroupView> Groups;
    std::vector<InterfaceView> Interfaces;
    static void Describe(httpapi::Fields<DeviceView>& f) {
        f.Field("slug", &DeviceView::Slug).Doc("Immutable.");
        f.Field("name", &DeviceView::Name);
        f.Field("kind", &DeviceView::Kind).Enum(kDeviceKinds);
        f.Field("site", &DeviceView::Site);
        f.Field("role", &DeviceView::Role);
        f.Field("profile", &DeviceView::Profile);
        f.Field("enabled", &DeviceView::Enabled);
        f.Field("mgmt_ip", &DeviceView::MgmtIP);
        f.Field("addresses", &DeviceView::Addresses);
        f.Field("snmp_version", &DeviceView::SNMPVersion).OmitEmpty().Enum({"v1", "v2c", "v3"});
        f.Field("sys_name", &DeviceView::SysName);
        f.Field("sys_object_id", &DeviceView::SysObjectID);
        f.Field("sys_descr", &DeviceView::SysDescr);
        f.Field("hw_serial", &DeviceView::HWSerial);
        f.Field("uptime_seconds", &DeviceView::UptimeSeconds)
            .Nullable()
            .Doc("sysUpTime from the hot store; null when unknown.");
        f.Field("reachability", &DeviceView::Reachability).Enum(kReachabilityStates);
        f.Field("poll_state", &DeviceView::PollState).Enum({"ok", "degraded", "backoff"});
        f.Field("warnings", &DeviceView::Warnings);
        f.Field("last_seen", &DeviceView::LastSeen).Nullable();
        f.Field("created_at", &DeviceView::CreatedAt);
        f.Field("retired_at", &DeviceView::RetiredAt).OmitEmpty();
        f.Field("parents", &DeviceView::Parents);
        f.Field("groups", &DeviceView::Groups);
        f.Field("interfaces", &DeviceView::Interfaces);
    }
};

struct DeviceSummary {
    static constexpr const char* kSchemaName = "DeviceSummary";
    std::string Slug, Name, Kind, Site, Role, MgmtIP, Profile, Reachability, PollState;
    std::optional<Time> LastSeen;
    int64_t InterfacesTotal = 0, InterfacesDown = 0;
    std::vector<std::string> Warnings;
    static void Describe(httpapi::Fields<DeviceSummary>& f) {
        f.Field("slug", &DeviceSummary::Slug);
        f.Field("name", &DeviceSummary::Name);
        f.Field("kind", &DeviceSummary::Kind).Enum(kDeviceKinds);
        f.Field("site", &DeviceSummary::Site);
        f.Field("role", &DeviceSummary::Role);
        f.Field("mgmt_ip", &DeviceSummary::MgmtIP);
        f.Field("profile", &DeviceSummary::Profile);
        f.Field("reachability", &DeviceSummary::Reachability).Enum(kReachabilityStates);
        f.Field("poll_state", &DeviceSummary::PollState).Enum({"ok", "degraded", "backoff"});
        f.Field("last_seen", &DeviceSummary::LastSeen).Nullable();
        f.Field("interfaces_total", &DeviceSummary::InterfacesTotal).Doc("Active interfaces, excluded ones left out.");
        f.Field("interfaces_down", &DeviceSummary::InterfacesDown)
            .Doc("Active interfaces that are admin up and not oper up.");
        f.Field("warnings", &DeviceSummary::Warnings);
    }
};

// What the inventory holds of a device's view: its row, the members of the
// view read from the inventory, and its interfaces, to which the view adds
// their rates.
struct deviceRecord {
    store::Device dev;
    DeviceView body;
    std::vector<store::Interface> ifs;
};

// The paging envelope of the list operations.
template <class T, const char* Name>
struct PageOf {
    static constexpr const char* kSchemaName = Name;
    std::vector<T> Items;
    int64_t Page = 1, PerPage = 100, Total = 0;
    static void Describe(httpapi::Fields<PageOf>& f) {
        f.Field("items", &PageOf::Items);
        f.Field("page", &PageOf::Page);
        f.Field("per_page", &PageOf::PerPage);
        f.Field("total", &PageOf::Total);
    }
};

inline constexpr char kDeviceListName[] = "DeviceList";
using DeviceList = PageOf<DeviceSummary, kDeviceListName>;

struct DeviceFacets {
    static constexpr const char* kSchemaName = "DeviceFacets";
    std::vector<std::string> Sites, Roles, Kinds;
    static void Describe(httpapi::Fields<DeviceFacets>& f) {
        f.Field("sites", &DeviceFacets::Sites);
        f.Field("roles", &DeviceFacets::Roles);
        f.Field("kinds", &DeviceFacets::Kinds);
    }
};

// The longest credential texts an agent takes, in bytes. An SNMPv3 user
// and context name are SnmpAdminStrings of at most 32 octets (RFC 3414,
// RFC 3411). A community travels in every request, and net-snmp's agent,
// the most lenient one at hand, refuses any longer than 255 bytes; longer
// texts only end in a datagram the socket refuses after the device was
// asked. Pass phrases never leave orvo, only the keys made from them; they
// take the community's cap, above what device configurations allow.
inline constexpr int64_t kMaxCommunity = 255;
inline constexpr int64_t kMaxV3Name = 32;
inline constexpr int64_t kMaxPassPhrase = 255;

// The SNMP settings of a device as add-device and put-device take them;
// the secrets (the community and the two pass phrases) are write-only and
// never quoted back.
struct SNMPBody {
    static constexpr const char* kSchemaName = "SNMPBody";
    std::string Version;
    std::optional<std::string> Community, V3User, V3AuthProto, V3AuthPass, V3PrivProto, V3PrivPass, V3Context;
    std::optional<int64_t> Port;
    static void Describe(httpapi::Fields<SNMPBody>& f) {
        f.Field("version", &SNMPBody::Version).Required().Enum({"v1", "v2c", "v3"}).Doc("SNMP version.");
        f.Field("community", &SNMPBody::Community)
            .OmitEmpty()
            .MaxLength(kMaxCommunity)
            .Secret()
            .Example("kestor")
            .Doc("v1 and v2c community.");
        f.Field("v3_user", &SNMPBody::V3User).OmitEmpty().MaxLength(kMaxV3Name).Doc("v3 user name.");
        // Every spelling the parsers take is listed, so that a client that
        // checks against the document sends nothing it would refuse.
        f.Field("v3_auth_proto", &SNMPBody::V3AuthProto)
            .OmitEmpty()
            .Enum(snmp::AuthProtoSpellings())
            .Doc(
                "MD5, SHA (also SHA1, SHA-1), SHA224, SHA256 (default), SHA384 or SHA512, the SHA-2 names also with a "
                "hyphen (SHA-256); upper or lower case.");
        f.Field("v3_auth_pass", &SNMPBody::V3AuthPass).OmitEmpty().MaxLength(kMaxPassPhrase).Secret();
        f.Field("v3_priv_proto", &SNMPBody::V3PrivProto)
            .OmitEmpty()
            .Enum(snmp::PrivProtoSpellings())
            .Doc(
                "DES, AES (default; also AES128, AES-128), AES192 or AES256 (Blumenthal key extension), AES192C or "
                "AES256C (Reeder key extension); upper or lower case.");
        f.Field("v3_priv_pass", &SNMPBody::V3PrivPass).OmitEmpty().MaxLength(kMaxPassPhrase).Secret();
        f.Field("v3_context", &SNMPBody::V3Context).OmitEmpty().MaxLength(kMaxV3Name);
        f.Field("port", &SNMPBody::Port).OmitEmpty().Minimum(1).Maximum(65535).Doc("UDP port; default 161.");
    }
};

// The paging parameters of the list operations.
template <class T>
void paging(httpapi::Fields<T>& f, int64_t T::*page, int64_t T::*perPage) {
    f.Query("page", page).Minimum(1).Default(1).Doc("1-based page number.");
    f.Query("per_page", perPage).Minimum(1).Maximum(1000).Default(100).Doc("Items per page; at most 1,000.");
}

struct SlugInput {
    std::string Slug;
    static void Describe(httpapi::Fields<SlugInput>& f) { f.Path("slug", &SlugInput::Slug).Doc("Device slug."); }
};

}  // namespace orvo::api
