// Registry keys carry security: the machine's keys are written by administrators and Local System
// only, unless a key's own DACL (its creator's security attributes, the installation's grants) says
// otherwise; each user's hive is that user's; MAXIMUM_ALLOWED gives what is granted and fails when a
// right named beside it is not.
#include "win32_test.h"
#include "standin/registry.h"

using namespace standin;

namespace {

// Each helper opens, acts and closes within one call and returns only the Win32 status, so tests
// compare codes and never hold a handle across RunIn.
class RegSecurity : public Win32Test {
protected:
    // A descriptor whose DACL gives administrators everything and users the given rights; the
    // entries pass to subkeys when inheritable.
    struct Descriptor {
        // InitializeAcl needs a DWORD-aligned buffer, which alignas(8) gives. Two allow entries
        // fit easily: the ACL header takes 8 bytes and each entry for a 16-byte built-in group SID
        // takes 8 + 16 = 24 bytes, 56 bytes in all.
        alignas(8) BYTE acl[256];
        BYTE admins[SECURITY_MAX_SID_SIZE], users[SECURITY_MAX_SID_SIZE];
        SECURITY_DESCRIPTOR sd;
        SECURITY_ATTRIBUTES sa;
        // sd's DACL points at acl and sa points at sd, all inside this object, so it must stay in
        // place, neither copied nor moved, for as long as sa is passed to a call.
        Descriptor(ACCESS_MASK usersGet, bool inheritable)
        {
            DWORD size = sizeof admins;
            CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size);
            size = sizeof users;
            CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users, &size);
            // CONTAINER_INHERIT_ACE lets both entries pass to subkeys created beneath the key;
            // with 0 they govern this key alone.
            DWORD flags = inheritable ? CONTAINER_INHERIT_ACE : 0;
            PACL p = reinterpret_cast<PACL>(acl);
            InitializeAcl(p, sizeof acl, ACL_REVISION);
            AddAccessAllowedAceEx(p, ACL_REVISION, flags, KEY_ALL_ACCESS, admins);
            AddAccessAllowedAceEx(p, ACL_REVISION, flags, usersGet, users);
            InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
            // TRUE marks the DACL present and FALSE marks it not defaulted, so these entries
            // replace what the key would otherwise inherit.
            SetSecurityDescriptorDacl(&sd, TRUE, p, FALSE);
            sa = {sizeof sa, &sd, FALSE};
        }
    };
    // RegCreateKeyExW also opens a key that already exists, so success does not mean the key is
    // new; the handle is closed at once.
    static LONG Create(HKEY root, const char16_t *sub, REGSAM sam, SECURITY_ATTRIBUTES *sa = nullptr)
    {
        HKEY k;
        LONG r = RegCreateKeyExW(root, sub, 0, nullptr, 0, sam, sa, &k, nullptr);
        if (r == ERROR_SUCCESS) RegCloseKey(k);
        return r;
    }
    static LONG Open(HKEY root, const char16_t *sub, REGSAM sam)
    {
        HKEY k;
        LONG r = RegOpenKeyExW(root, sub, 0, sam, &k);
        if (r == ERROR_SUCCESS) RegCloseKey(k);
        return r;
    }
    // Writes the DWORD value "V". The open asks for KEY_SET_VALUE alone, so a denial comes back
    // from the open, before any write is tried.
    static LONG SetDword(HKEY root, const char16_t *sub, DWORD v)
    {
        HKEY k;
        LONG r = RegOpenKeyExW(root, sub, 0, KEY_SET_VALUE, &k);
        if (r) return r;
        r = RegSetValueExW(k, TEXT("V"), 0, REG_DWORD, (const BYTE *)&v, sizeof v);
        RegCloseKey(k);
        return r;
    }
};

TEST_F(RegSecurity, TheMachinesKeysAreWrittenByAdministratorsAndLocalSystemOnly)
{
    Process *user = Track(NewProcess(1, kUserAlice));
    // The process made with the last flag set is the administrator; the user process leaves it
    // out.
    Process *admin = Track(NewProcess(1, kUserBob, false, true));
    DWORD v = 1;
    RunIn(user, [&] {
        // Both a full-access create under SOFTWARE and a read-only create under Services are
        // refused, so creating a subkey is judged by rights on the parent, whatever sam asks for.
        EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Vendor"), KEY_ALL_ACCESS), ERROR_ACCESS_DENIED);
        EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, TEXT("SYSTEM\\CurrentControlSet\\Services\\X"), KEY_READ),
                  ERROR_ACCESS_DENIED);
        EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE"), KEY_READ), ERROR_SUCCESS);
        // Reading is granted to users, but asking for KEY_WRITE fails the whole open.
        EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE"), KEY_WRITE), ERROR_ACCESS_DENIED);
        // A value set directly on the HKLM root is refused as well.
        EXPECT_EQ(RegSetValueExW(HKEY_LOCAL_MACHINE, TEXT("V"), 0, REG_DWORD, (const BYTE *)&v, 4), ERROR_ACCESS_DENIED);
    });
    // Checked from the test thread through the registry itself: the refused create left no key
    // behind.
    EXPECT_FALSE(TheRegistry().Exists(u"\\Registry\\Machine\\SOFTWARE\\Vendor"));
    RunIn(admin, [&] {
        // The intermediate Vendor key is created on the way to Product.
        EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Vendor\\Product"), KEY_ALL_ACCESS), ERROR_SUCCESS);
        EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Vendor\\Product"), 2), ERROR_SUCCESS);
    });
    RunIn(user, [&] {
        EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Vendor\\Product"), KEY_READ), ERROR_SUCCESS);
        // The administrator's key is readable by the user but not writable, and not deletable
        // either as a tree or as a single key.
        EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Vendor\\Product"), 3), ERROR_ACCESS_DENIED);
        EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Vendor")), ERROR_ACCESS_DENIED);
        EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Vendor\\Product")), ERROR_ACCESS_DENIED);
    });
    EXPECT_TRUE(TheRegistry().Exists(u"\\Registry\\Machine\\SOFTWARE\\Vendor\\Product"));
    // Local System (a thread of no user process) may do everything.
    EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Vendor\\Product"), 4), ERROR_SUCCESS);
    // Removes Vendor with Product beneath it.
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Vendor")), ERROR_SUCCESS);
}

TEST_F(RegSecurity, AKeysOwnDaclSaysWhoMayWriteIt)
{
    Process *user = Track(NewProcess(1, kUserAlice));
    Process *admin = Track(NewProcess(1, kUserBob, false, true));
    RunIn(admin, [&] {
        // shared gives users read and write, passed down to subkeys; readOnly gives users read on
        // that key alone.
        Descriptor shared(KEY_READ | KEY_WRITE, true), readOnly(KEY_READ, false);
        EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Vendor\\Shared"), KEY_ALL_ACCESS, &shared.sa),
                  ERROR_SUCCESS);
        EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Vendor\\ReadOnly"), KEY_ALL_ACCESS, &readOnly.sa),
                  ERROR_SUCCESS);
        // Only the named key gets the descriptor: the key made on the way inherits as usual.
        EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Vendor\\Made\\Leaf"), KEY_ALL_ACCESS, &shared.sa),
                  ERROR_SUCCESS);
    });
    RunIn(user, [&] {
        EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Vendor\\Shared"), 1), ERROR_SUCCESS);
        EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Vendor\\Shared\\Sub"), KEY_WRITE), ERROR_SUCCESS)
            << "inheritable entries pass to subkeys";
        // Sub is writable by the user only through the entries it inherited from Shared.
        EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Vendor\\Shared\\Sub"), 1), ERROR_SUCCESS);
        EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Vendor\\ReadOnly"), KEY_READ), ERROR_SUCCESS);
        EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Vendor\\ReadOnly"), 1), ERROR_ACCESS_DENIED);
        // Made took the ordinary inherited security, which gives users no write.
        EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Vendor\\Made"), 1), ERROR_ACCESS_DENIED);
        // Leaf, the named key, carries shared's DACL.
        EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Vendor\\Made\\Leaf"), 1), ERROR_SUCCESS);
    });
    // The installation (kernel side) grants users a key it creates.
    KeyRef k;
    ASSERT_EQ(TheRegistry().CreateKey(u"\\Registry\\Machine\\SOFTWARE\\Vendor\\Granted", false, &k), STATUS_SUCCESS);
    // Read, modify, write back: starting from GetSecurity keeps the entries already there, and the
    // pushed entry adds KEY_READ | KEY_WRITE for the well-known Users group SID S-1-5-32-545.
    KeySecurity s = TheRegistry().GetSecurity(k);
    s.aces.push_back({true, KEY_READ | KEY_WRITE, u"S-1-5-32-545", true});
    ASSERT_EQ(TheRegistry().SetSecurity(k, s), STATUS_SUCCESS);
    RunIn(user, [&] { EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE\\Vendor\\Granted"), 1), ERROR_SUCCESS); });
}

TEST_F(RegSecurity, EachUsersHiveIsTheirs)
{
    Process *alice = Track(NewProcess(1, kUserAlice));
    Process *bob = Track(NewProcess(2, kUserBob));
    // Alice's SOFTWARE key named through HKEY_USERS, the hive her HKCU opens.
    std::u16string aliceHive = std::u16string(kUserAlice) + u"\\SOFTWARE";
    RunIn(alice, [&] {
        EXPECT_EQ(Create(HKEY_CURRENT_USER, TEXT("SOFTWARE\\Vendor"), KEY_ALL_ACCESS), ERROR_SUCCESS);
        EXPECT_EQ(SetDword(HKEY_CURRENT_USER, TEXT("SOFTWARE\\Vendor"), 1), ERROR_SUCCESS);
        EXPECT_EQ(Open(HKEY_USERS, aliceHive.c_str(), KEY_READ), ERROR_SUCCESS);
    });
    RunIn(bob, [&] {
        // Bob's HKCU is his own hive, so Alice's Vendor key is simply absent there rather than
        // denied.
        EXPECT_EQ(Open(HKEY_CURRENT_USER, TEXT("SOFTWARE\\Vendor"), KEY_READ), ERROR_FILE_NOT_FOUND);
        // Reaching into Alice's hive through HKEY_USERS is refused, for reading and for creating.
        EXPECT_EQ(Open(HKEY_USERS, aliceHive.c_str(), KEY_READ), ERROR_ACCESS_DENIED);
        EXPECT_EQ(Create(HKEY_USERS, (aliceHive + u"\\Vendor\\Bob").c_str(), KEY_WRITE), ERROR_ACCESS_DENIED);
        // The same path in Bob's own hive is a separate key, and he may create it.
        EXPECT_EQ(Create(HKEY_CURRENT_USER, TEXT("SOFTWARE\\Vendor"), KEY_ALL_ACCESS), ERROR_SUCCESS);
    });
}

TEST_F(RegSecurity, MaximumAllowedGivesWhatIsGrantedAndNamedRightsMustAllBe)
{
    Process *user = Track(NewProcess(1, kUserAlice));
    RunIn(user, [&] {
        HKEY k;
        // MAXIMUM_ALLOWED succeeds with whatever the user holds on SOFTWARE, which here is read
        // without write.
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE"), 0, MAXIMUM_ALLOWED, &k), ERROR_SUCCESS);
        DWORD v = 1, subKeys = 0;
        EXPECT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr),
                  ERROR_SUCCESS);
        // The handle got no write right, so setting a value through it fails even though the open
        // succeeded.
        EXPECT_EQ(RegSetValueExW(k, TEXT("V"), 0, REG_DWORD, (const BYTE *)&v, 4), ERROR_ACCESS_DENIED);
        RegCloseKey(k);
        // A right named beside MAXIMUM_ALLOWED must itself be granted: KEY_QUERY_VALUE is, so this
        // open succeeds; KEY_SET_VALUE is not, so the whole open fails rather than dropping it.
        EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE"), MAXIMUM_ALLOWED | KEY_QUERY_VALUE), ERROR_SUCCESS);
        EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, TEXT("SOFTWARE"), MAXIMUM_ALLOWED | KEY_SET_VALUE), ERROR_ACCESS_DENIED);
        // RegOpenKeyW asks for MAXIMUM_ALLOWED: the user's own keys open for writing.
        ASSERT_EQ(Create(HKEY_CURRENT_USER, TEXT("SOFTWARE\\Mine"), KEY_READ), ERROR_SUCCESS);
        ASSERT_EQ(RegOpenKeyW(HKEY_CURRENT_USER, TEXT("SOFTWARE\\Mine"), &k), ERROR_SUCCESS);
        // The write succeeds although the key was created asking only KEY_READ; that sam limited
        // the earlier handle, not the key's security.
        EXPECT_EQ(RegSetValueExW(k, TEXT("V"), 0, REG_DWORD, (const BYTE *)&v, 4), ERROR_SUCCESS);
        RegCloseKey(k);
    });
}

}  // namespace
