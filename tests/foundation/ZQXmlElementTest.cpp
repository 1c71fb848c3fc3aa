#include "foundation/ZQXmlElement.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/foundation/TestSupport.h"

namespace {

std::string u8(const ZQString& s) {
    ZQMBString mb = s.toUtf8();
    return std::string(mb.c_str(), static_cast<size_t>(mb.length()));
}

ZQString zq(const char* s) {
    return ZQString(s);
}

using foundationtest::readAll;

void writeAll(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

const std::string kFixtures = std::string(QL_SOURCE_DIR) + "/tests/fixtures/xml/";

class TempDir {
public:
    TempDir() {
        char templ[] = "/tmp/ql-xml-XXXXXX";
        m_path = mkdtemp(templ);
    }
    ~TempDir() {
        if (DIR* d = opendir(m_path.c_str())) {
            while (dirent* e = readdir(d)) {
                std::string name = e->d_name;
                if (name != "." && name != "..") {
                    unlink((m_path + "/" + name).c_str());
                }
            }
            closedir(d);
        }
        rmdir(m_path.c_str());
    }
    std::string file(const char* name) const { return m_path + "/" + name; }
    int entries() const {
        int n = 0;
        if (DIR* d = opendir(m_path.c_str())) {
            while (dirent* e = readdir(d)) {
                std::string name = e->d_name;
                n += name != "." && name != "..";
            }
            closedir(d);
        }
        return n;
    }

private:
    std::string m_path;
};

} // namespace

TEST(ZQXmlElementTest, ReadingFollowsTheCallbackRules) {
    struct Case {
        const char* doc;
        const char* expect; // compact form of the tree
    } cases[] = {
        {"<r>  x  </r>", "<r>x</r>"},
        {"<r>   \n\t </r>", "<r></r>"},
        {"<r a='&lt;&#65;'>&amp;&#x42;</r>", "<r a=\"&lt;A\">&amp;B</r>"},
        // Text in front of a child joins the child's text; text after the last child removes the children.
        {"<r>t<x>y</x></r>", "<r><x>ty</x></r>"},
        {"<r>\n  <x>\n  y\n  </x>\n</r>", "<r><x>y</x></r>"},
        {"<r>a &amp; &lt; b</r>", "<r>a &amp; &lt; b</r>"},
        {"<r><x>y</x>t</r>", "<r>t</r>"},
        {"<r><a><b>1</b></a><a>2</a></r>", "<r><a><b>1</b></a><a>2</a></r>"},
    };
    for (const Case& c : cases) {
        ZQXmlElementPtr root = ZQXmlElement::parse(zq(c.doc));
        ASSERT_TRUE(root) << c.doc;
        EXPECT_EQ(u8(root->toString()), c.expect) << c.doc;
    }

    ZQXmlElementPtr cdata = ZQXmlElement::parse(zq("<r><![CDATA[ <x a=\"1\"> ]]></r>"));
    ASSERT_TRUE(cdata);
    EXPECT_EQ(u8(cdata->getText()), "<x a=\"1\">");
    EXPECT_TRUE(cdata->isCdata());
    EXPECT_FALSE(ZQXmlElement::parse(zq("<r>   </r>"))->isCdata());
}

TEST(ZQXmlElementTest, TextOutsideTheBasicPlaneSurvivesARoundTrip) {
    ZQXmlElementPtr r = ZQXmlElement::parse(zq("<r a=\"\xF0\x9F\x98\x80\">x\xF0\x9F\x98\x80y</r>"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->getText().length(), 4);
    EXPECT_EQ(r->toFileText(), "<r a=\"\xF0\x9F\x98\x80\">x\xF0\x9F\x98\x80y</r>\n");
}

TEST(ZQXmlElementTest, CommentsAttachToTheirElements) {
    ZQXmlElementPtr r = ZQXmlElement::parse(zq("<!--c1--><r><x>1</x><!--c2--></r><!--c3-->"));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->getLeadingComments().size(), 1u);
    EXPECT_EQ(u8(r->getLeadingComments()[0]), "c1");
    ASSERT_EQ(r->getTrailingComments().size(), 1u);
    EXPECT_EQ(u8(r->getTrailingComments()[0]), "c2");

    // A comment in front of the text is written after it.
    ZQXmlElementPtr leaf = ZQXmlElement::parse(zq("<r><!--c-->text</r>"));
    ASSERT_TRUE(leaf);
    EXPECT_EQ(leaf->toFileText(), "<r>text<!--c--></r>\n");

    ZQXmlElementPtr copy(r->clone());
    EXPECT_TRUE(copy->getLeadingComments().empty());
    EXPECT_TRUE(copy->getTrailingComments().empty());
    EXPECT_EQ(u8(copy->toString()), "<r><x>1</x></r>");
}

TEST(ZQXmlElementTest, MalformedInputGivesTheEmptyReference) {
    for (const char* doc : {"", "<r>", "<r></s>", "<r><x></r>", "text", "<r a='1' a='2'></r>"}) {
        EXPECT_FALSE(ZQXmlElement::parse(zq(doc))) << doc;
    }
    std::string deep;
    for (int i = 0; i < 100000; ++i) {
        deep += "<a>";
    }
    EXPECT_FALSE(ZQXmlElement::parse(ZQString(deep.c_str())));
}

TEST(ZQXmlElementTest, LoadsFilesAndRefusesBrokenOnes) {
    TempDir dir;
    writeAll(dir.file("plain.xml"), "<Server><Port>1935</Port></Server>");
    writeAll(dir.file("bom.xml"), "\xEF\xBB\xBF<Server><Port>1935</Port></Server>");
    writeAll(dir.file("cut.xml"), "<Server><Port>1935</Port>");
    writeAll(dir.file("junk.xml"), "this is not xml");

    ZQXmlElementPtr plain = ZQXmlElement::loadFile(ZQString(dir.file("plain.xml").c_str()));
    ZQXmlElementPtr bom = ZQXmlElement::loadFile(ZQString(dir.file("bom.xml").c_str()));
    ASSERT_TRUE(plain);
    ASSERT_TRUE(bom);
    EXPECT_EQ(u8(plain->toString()), u8(bom->toString()));
    EXPECT_EQ(u8(plain->findChild(zq("Port"))->getText()), "1935");

    EXPECT_FALSE(ZQXmlElement::loadFile(ZQString(dir.file("cut.xml").c_str())));
    EXPECT_FALSE(ZQXmlElement::loadFile(ZQString(dir.file("junk.xml").c_str())));
    EXPECT_FALSE(ZQXmlElement::loadFile(ZQString(dir.file("missing.xml").c_str())));
    EXPECT_FALSE(ZQXmlElement::loadFile(ZQString()));
    EXPECT_FALSE(ZQXmlElement::loadFile(ZQString(("/tmp" + std::string()).c_str())));
}

TEST(ZQXmlElementTest, LookupsByTagNameAndPath) {
    ZQXmlElementPtr root = ZQXmlElement::parse(zq("<Adaptor><VirtualHost name='a'><Port>1</Port></VirtualHost>"
                                                  "<VirtualHost "
                                                  "name='_defaultVHost_'><Port>2</Port></VirtualHost><HostPort>:1935</"
                                                  "HostPort>"
                                                  "<HostPort>:80</HostPort></Adaptor>"));
    ASSERT_TRUE(root);
    EXPECT_FALSE(root->findChild(zq("Missing")));
    EXPECT_TRUE(root->getAttribute(zq("missing")).isEmpty());
    EXPECT_EQ(root->findChildren(zq("HostPort")).size(), 2u);
    EXPECT_EQ(u8(root->findChild(zq("VirtualHost"))->getAttribute(zq("name"))), "a");

    ZQString tag, name;
    splitTagAndName(zq("VirtualHost:_defaultVHost_"), tag, name);
    EXPECT_EQ(u8(tag), "VirtualHost");
    EXPECT_EQ(u8(name), "_defaultVHost_");
    ZQXmlElementPtr host = root->findChild(tag, name, false);
    ASSERT_TRUE(host);
    EXPECT_EQ(u8(host->findChild(zq("Port"))->getText()), "2");
    EXPECT_EQ(host->getDepth(), 1u);
    EXPECT_EQ(host->getParent().get(), root.get());
    splitTagAndName(zq("Port"), tag, name);
    EXPECT_EQ(u8(tag), "Port");
    EXPECT_TRUE(name.isEmpty());

    EXPECT_FALSE(root->findChild(zq("VirtualHost"), zq("b"), false));
    ZQXmlElementPtr made = root->findChild(zq("VirtualHost"), zq("b"), true);
    ASSERT_TRUE(made);
    EXPECT_EQ(root->findChild(zq("VirtualHost"), zq("b"), true).get(), made.get());
    EXPECT_EQ(root->getChildren().back(), made.get());
    // A name that is not an XML name is never created.
    EXPECT_FALSE(root->findChild(zq("a b"), ZQString(), true));
    EXPECT_FALSE(root->findChild(zq("x><y"), ZQString(), true));
}

TEST(ZQXmlElementTest, ChildrenAndAttributes) {
    ZQXmlElementPtr r(new ZQXmlElement(zq("r")));
    r->setText(zq("gone"));
    r->addChild(new ZQXmlElement(zq("a")));
    EXPECT_TRUE(r->getText().isEmpty());
    r->addChild(new ZQXmlElement(zq("b")), 5);
    r->addChild(new ZQXmlElement(zq("c")), 0);
    EXPECT_EQ(u8(r->toString()), "<r><c></c><a></a><b></b></r>");
    EXPECT_TRUE(r->removeChild(r->getChildren()[1]));
    EXPECT_EQ(u8(r->toString()), "<r><c></c><b></b></r>");

    EXPECT_TRUE(r->setAttribute(zq("b"), zq("2")));
    EXPECT_TRUE(r->setAttribute(zq("a"), zq("1")));
    EXPECT_FALSE(r->setAttribute(zq("1a"), zq("x")));
    EXPECT_FALSE(r->setAttribute(zq("a=\"1\" b"), zq("x")));
    EXPECT_FALSE(r->setAttribute(ZQString(), zq("x")));
    EXPECT_EQ(u8(r->toString()), "<r a=\"1\" b=\"2\"><c></c><b></b></r>");

    // A child kept alive elsewhere becomes a root when its parent goes.
    ZQXmlElementPtr kept(r->getChildren()[0]);
    r = nullptr;
    EXPECT_FALSE(kept->getParent());
}

TEST(ZQXmlElementTest, SetTextTable) {
    struct Case {
        const char* in;
        bool ok;
        const char* text;
        bool cdata;
    } cases[] = {
        {"  plain  ", true, "plain", false},
        {"<![CDATA[ a <b> ]]>", true, " a <b> ", true},
        {"  <![CDATA[x]]>  ", true, "x", true},
        {"<![CDATA[a]]>b]]>", false, "before", false},
        {"<![CDATA[a]]> tail", false, "before", false},
    };
    for (const Case& c : cases) {
        ZQXmlElementPtr e = ZQXmlElement::parse(zq("<e><child/></e>"));
        e->setText(zq("before"));
        e->addChild(new ZQXmlElement(zq("child")));
        EXPECT_EQ(e->setText(zq(c.in)), c.ok) << c.in;
        EXPECT_TRUE(e->getChildren().empty()) << c.in;
        if (c.ok) {
            EXPECT_EQ(u8(e->getText()), c.text) << c.in;
            EXPECT_EQ(e->isCdata(), c.cdata) << c.in;
        }
    }
}

TEST(ZQXmlElementTest, WrittenFileMatchesTheGoldenLayout) {
    ZQXmlElementPtr root = ZQXmlElement::loadFile(ZQString((kFixtures + "input.xml").c_str()));
    ASSERT_TRUE(root);
    TempDir dir;
    ASSERT_TRUE(root->saveToFile(ZQString(dir.file("out.xml").c_str())));
    EXPECT_EQ(readAll(dir.file("out.xml")), readAll(kFixtures + "golden.xml"));
    // The written file reads back to the same tree.
    ZQXmlElementPtr again = ZQXmlElement::loadFile(ZQString(dir.file("out.xml").c_str()));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->toFileText(), root->toFileText());
}

TEST(ZQXmlElementTest, WriterLayoutAndCompactText) {
    ZQXmlElementPtr r = ZQXmlElement::parse(zq("<R b='x&amp;y'><A>1&lt;2</A><B/></R>"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->toFileText(), "<R b=\"x&amp;y\">\n    <A>1&lt;2</A>\n    <B></B>\n</R>\n");
    EXPECT_EQ(u8(r->toString()), "<R b=\"x&amp;y\"><A>1&lt;2</A><B></B></R>");

    // A CDATA text that holds the section's end marker is split so the file reads back the same.
    ZQXmlElementPtr c(new ZQXmlElement(zq("c")));
    c->setText(zq("a]]><b/>"), true);
    EXPECT_EQ(u8(c->toString()), "<c><![CDATA[a]]]]><![CDATA[><b/>]]></c>");
    ZQXmlElementPtr back = ZQXmlElement::parse(c->toString());
    ASSERT_TRUE(back);
    EXPECT_EQ(u8(back->getText()), "a]]><b/>");
}

TEST(ZQXmlElementTest, FailedSaveKeepsTheOldFile) {
    TempDir dir;
    std::string path = dir.file("Server.xml");
    std::string old = "<Server><Old>1</Old></Server>\n";
    writeAll(path, old);
    ZQXmlElementPtr big(new ZQXmlElement(zq("Server")));
    big->setText(ZQString(std::string(200000, 'x').c_str()));

    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    bool saved_ok = big->saveToFile(ZQString(path.c_str()));
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);

    EXPECT_FALSE(saved_ok);
    EXPECT_EQ(readAll(path), old);
    EXPECT_EQ(dir.entries(), 1); // no temporary file left behind

    EXPECT_FALSE(big->saveToFile(ZQString(dir.file("no/such/folder.xml").c_str())));
    // A tree holding a name that is not valid XML would write a file that never reads back.
    ZQXmlElementPtr bad(new ZQXmlElement(zq("Server")));
    bad->addChild(new ZQXmlElement(zq("x y")));
    EXPECT_FALSE(bad->saveToFile(ZQString(path.c_str())));
    EXPECT_EQ(readAll(path), old);

    // The replacement keeps the old file's permissions.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    ASSERT_TRUE(big->saveToFile(ZQString(path.c_str())));
    EXPECT_EQ(readAll(path).size(), 200000u + std::string("<Server></Server>\n").size());
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ZQXmlElementTest, MergeTable) {
    struct Case {
        const char* receiving;
        const char* giving;
        bool ok;
        const char* result;
    } cases[] = {
        {"<A><x>own</x></A>", "<A><x>def</x><y>1</y></A>", true, "<A><x>own</x><y>1</y></A>"},
        {"<A><x a='1'>own</x><z/></A>", "<A><x override='no' a='2'>def</x></A>", true,
         "<A><z></z><x a=\"2\" override=\"no\">def</x></A>"},
        {"<A><x>own</x><z/></A>", "<A><x override='NO'>def</x></A>", true, "<A><z></z><x override=\"NO\">def</x></A>"},
        {"<A><x>own</x></A>", "<A><x override='yes'>def</x></A>", true, "<A><x>own</x></A>"},
        // Below a protected element the whole subtree is protected.
        {"<A><x><y>own</y></x></A>", "<A override='no'><x><y>def</y></x></A>", false, "<A><x><y>own</y></x></A>"},
        {"<A/>", "<A><x>1</x><x>2</x></A>", true, "<A><x>1</x></A>"},
        {"<A/>", "<B><x/></B>", false, "<A></A>"},
    };
    for (const Case& c : cases) {
        ZQXmlElementPtr r = ZQXmlElement::parse(zq(c.receiving));
        ZQXmlElementPtr g = ZQXmlElement::parse(zq(c.giving));
        ASSERT_TRUE(r && g);
        EXPECT_EQ(r->merge(g), c.ok) << c.giving;
        EXPECT_EQ(u8(r->toString()), c.result) << c.giving;
    }
}

namespace {
struct CallbackProbe {
    int calls = 0;
    bool targetChanging = false;
    ZQXmlElement* watched = nullptr;
};
void onChange(void* arg) {
    auto* probe = static_cast<CallbackProbe*>(arg);
    ++probe->calls;
    ZQXmlElementPtr leaf = probe->watched->findChild(ZQString("Limits"));
    if (leaf) {
        ZQXmlElementPtr max = leaf->findChild(ZQString("Max"));
        probe->targetChanging = max && max->isChanging();
    }
}
} // namespace

TEST(ZQXmlElementTest, SetValueByPath) {
    ZQXmlElementPtr root = ZQXmlElement::parse(zq("<Root><Host name='a'/></Root>"));
    CallbackProbe probe;
    probe.watched = root.get();
    root->setChangeCallback(onChange, &probe);

    EXPECT_TRUE(setXmlPathValue(root, {zq("Limits"), zq("Max")}, zq("10")));
    EXPECT_EQ(u8(root->toString()), "<Root><Host name=\"a\"></Host><Limits><Max>10</Max></Limits></Root>");
    EXPECT_EQ(probe.calls, 1);
    EXPECT_TRUE(probe.targetChanging);
    EXPECT_FALSE(root->findChild(zq("Limits"))->findChild(zq("Max"))->isChanging());

    EXPECT_TRUE(setXmlPathValue(root, {zq("Host:a")}, zq("<Port>1935</Port>")));
    EXPECT_TRUE(setXmlPathValue(root, {zq("Host:b")}, zq("<![CDATA[<raw>]]>")));
    EXPECT_EQ(u8(root->findChild(zq("Host"), zq("b"), false)->getText(true)), "<![CDATA[<raw>]]>");
    EXPECT_TRUE(setXmlPathValue(root, {zq("Limits"), zq("Max")}, ZQString()));
    EXPECT_EQ(u8(root->toString()), "<Root><Host name=\"a\"><Port>1935</Port></Host><Limits></Limits>"
                                    "<Host name=\"b\"><![CDATA[<raw>]]></Host></Root>");

    std::string before = u8(root->toString());
    // Steps that are not XML names, names with line breaks and values XML cannot hold create nothing.
    EXPECT_FALSE(setXmlPathValue(root, {zq("New"), zq("X></Y><Z")}, zq("1")));
    EXPECT_FALSE(setXmlPathValue(root, {zq("New"), zq("")}, zq("1")));
    EXPECT_FALSE(setXmlPathValue(root, {zq("Host:a\r\nb")}, zq("1")));
    EXPECT_FALSE(setXmlPathValue(root, {zq("New")}, zq("bell\a")));
    EXPECT_FALSE(setXmlPathValue(root, {zq("Host:a")}, zq("<![CDATA[a]]>b]]>")));
    EXPECT_FALSE(setXmlPathValue(ZQXmlElementPtr(), {zq("New")}, zq("1")));
    EXPECT_EQ(u8(root->toString()), before);

    ZQXmlElementPtr locked = ZQXmlElement::parse(zq("<Root><Fixed override='no'><v>1</v></Fixed></Root>"));
    EXPECT_FALSE(setXmlPathValue(locked, {zq("Fixed"), zq("v")}, zq("2")));
    EXPECT_EQ(u8(locked->findChild(zq("Fixed"))->findChild(zq("v"))->getText()), "1");
}
