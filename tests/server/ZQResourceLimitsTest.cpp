#include "server/ZQResourceLimits.h"

#include <gtest/gtest.h>

#include <string>

namespace {

ZQResourceLimitsPtr limitsFrom(const std::string& children) {
    ZQXmlElementPtr element =
        ZQXmlElement::parse(ZQString(("<ResourceLimits>" + children + "</ResourceLimits>").c_str()));
    EXPECT_TRUE(element);
    return makeResourceLimits(element);
}

class ResourceLimitsTest : public ::testing::Test {
protected:
    void SetUp() override { ZQResourceLimits::setProcessorCountForTest(1); }
    void TearDown() override { ZQResourceLimits::setProcessorCountForTest(0); }
};

TEST_F(ResourceLimitsTest, NoElementKeepsEveryDefault) {
    ZQResourceLimitsPtr limits = makeResourceLimits(ZQXmlElementPtr());
    ASSERT_TRUE(limits);
    EXPECT_EQ(limits->getMaxConnections(), -1);
    EXPECT_EQ(limits->getMaxApplications(), -1);
    EXPECT_EQ(limits->getMaxAppInstances(), -1);
    EXPECT_EQ(limits->getMaxStreams(), -1);
    EXPECT_EQ(limits->getMaxSharedObjects(), -1);
    EXPECT_EQ(limits->maxBandwidth, 0xFFFFFFFFu);
    EXPECT_EQ(limits->maxBandwidthDuration, 0xFFFFFFFFu);
    EXPECT_EQ(limits->baseThreads, 2u);
    EXPECT_EQ(limits->maxScriptThreads, 20u);
    EXPECT_EQ(limits->maxAppWorkerThreads, 10u);
    EXPECT_EQ(limits->threadIdleTime, 600000u);
    EXPECT_EQ(limits->appInstanceGC, 900000u);
}

TEST_F(ResourceLimitsTest, EmptyElementDerivesThreadsFromProcessors) {
    ZQResourceLimits::setProcessorCountForTest(8);
    ZQResourceLimitsPtr limits = limitsFrom("");
    EXPECT_EQ(limits->baseThreads, 16u);
    EXPECT_EQ(limits->maxScriptThreads, 20u);
    EXPECT_EQ(limits->maxAppWorkerThreads, 32u);
    EXPECT_EQ(limits->getMaxConnections(), -1);
    EXPECT_EQ(limits->appInstanceGC, 900000u);
}

TEST_F(ResourceLimitsTest, KeysAreReadAndAdjusted) {
    struct Case {
        std::string xml;
        int32_t (ZQResourceLimits::*get)();
        uint32_t ZQResourceLimits::*field;
        int64_t want;
    } cases[] = {
        {"<MaxStreams>-7</MaxStreams>", &ZQResourceLimits::getMaxStreams, nullptr, -1},
        {"<MaxStreams>0</MaxStreams>", &ZQResourceLimits::getMaxStreams, nullptr, 0},
        {"<MaxConnections>-1</MaxConnections>", &ZQResourceLimits::getMaxConnections, nullptr, -1},
        {"<MaxConnections>25</MaxConnections>", &ZQResourceLimits::getMaxConnections, nullptr, 25},
        {"<MaxApplications>3</MaxApplications>", &ZQResourceLimits::getMaxApplications, nullptr, 3},
        {"<MaxApplications>3</MaxApplications>", &ZQResourceLimits::getMaxAppInstances, nullptr, -1},
        {"<MaxSharedObjects>-9</MaxSharedObjects>", &ZQResourceLimits::getMaxSharedObjects, nullptr, -1},
        {"<MaxConnections></MaxConnections>", &ZQResourceLimits::getMaxConnections, nullptr, -1},
        {"<MaxBandwidthDuration>120</MaxBandwidthDuration>", nullptr, &ZQResourceLimits::maxBandwidthDuration, 300},
        {"<MaxBandwidthDuration>-1</MaxBandwidthDuration>", nullptr, &ZQResourceLimits::maxBandwidthDuration,
         0xFFFFFFFFu},
        {"<MaxBandwidth>5000</MaxBandwidth>", nullptr, &ZQResourceLimits::maxBandwidth, 5000},
        {"<AppInstanceGC>2</AppInstanceGC>", nullptr, &ZQResourceLimits::appInstanceGC, 300000},
        {"<AppInstanceGC>0</AppInstanceGC>", nullptr, &ZQResourceLimits::appInstanceGC, 300000},
        {"<AppInstanceGC>20</AppInstanceGC>", nullptr, &ZQResourceLimits::appInstanceGC, 1200000},
        // Minutes whose milliseconds do not fit in 32 bits are clamped, not wrapped.
        {"<AppInstanceGC>100000</AppInstanceGC>", nullptr, &ZQResourceLimits::appInstanceGC, 0xFFFFFFFFu},
        {"<MaxThreadIdleTime>60</MaxThreadIdleTime>", nullptr, &ZQResourceLimits::threadIdleTime, 600000},
        {"<MaxThreadIdleTime>0</MaxThreadIdleTime>", nullptr, &ZQResourceLimits::threadIdleTime, 0},
        {"<MaxThreadIdleTime>-1</MaxThreadIdleTime>", nullptr, &ZQResourceLimits::threadIdleTime, 600000},
        {"<MaxScriptThreads>1</MaxScriptThreads>", nullptr, &ZQResourceLimits::maxScriptThreads, 4},
        {"<MaxScriptThreads>30</MaxScriptThreads>", nullptr, &ZQResourceLimits::maxScriptThreads, 30},
        {"<MaxAppWorkerThreads>2</MaxAppWorkerThreads>", nullptr, &ZQResourceLimits::maxAppWorkerThreads, 4},
    };
    for (const Case& c : cases) {
        ZQResourceLimitsPtr limits = limitsFrom(c.xml);
        int64_t got = c.get ? int64_t(((*limits).*c.get)()) : int64_t((*limits).*c.field);
        EXPECT_EQ(got, c.want) << c.xml;
    }
}

TEST_F(ResourceLimitsTest, CountersAreNeverClamped) {
    ZQResourceLimitsPtr limits = limitsFrom("<MaxStreams>2</MaxStreams>");
    limits->addStream();
    limits->removeStreams(3);
    EXPECT_EQ(limits->getStreamCount(), -2);
    limits->addStream();
    limits->addStream();
    limits->addStream();
    limits->addStream();
    EXPECT_EQ(limits->getStreamCount(), 2);
    limits->setMaxStreams(-1);
    EXPECT_EQ(limits->getMaxStreams(), -1);
    limits->addConnection();
    limits->addApplication();
    limits->addAppInstance();
    limits->addSharedObject();
    EXPECT_EQ(limits->getConnectionCount(), 1);
    EXPECT_EQ(limits->getApplicationCount(), 1);
    EXPECT_EQ(limits->getAppInstanceCount(), 1);
    EXPECT_EQ(limits->getSharedObjectCount(), 1);
}

} // namespace
