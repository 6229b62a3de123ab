// A fixed RSA key for tests of the ADB key's layouts, made once with openssl for this purpose
// and used nowhere else: the same key as PKCS#8 and as PKCS#1 PEM text, its public key in the
// phone's layout as Debian's adb client derives it ("adb pubkey"), and the signature openssl
// made over kFixtureToken with SHA-1's DigestInfo.
#pragma once

namespace kavlen::testing {

inline constexpr char kFixturePkcs8Pem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQCfFyWVgUZQEb1k\n"
    "3+sJM8hQQCA0mo03XCiSAGeTsUMEMvY3W43Ct4ypNJMv0T2uhmVKky9pD4IaNmzb\n"
    "IBYJKGunESdcdtPQdbYDEFEKb3Ozh/bk11nPrBBygxyGw5nG8dF6J9YLK3HiixhQ\n"
    "sZye46Ql+n3xeq7iSlRsgySXyRC7iL0vYkgQ9aCQvGZJqOjNgJi2ETPGo3+pLf2R\n"
    "yJ6L6ivDD5xmT3813JNDttrt1hGE89ExZxXiOa0J7HXXxWSp4q63s8YOLdLCunYc\n"
    "Z5ysHDhYkOQ7wGKsDeFt5t54glX1sn6e3Juks7O8Ek5gwf5Ya2v96WPZWE3Pci4A\n"
    "DYATkpt/AgMBAAECggEACkcqjHAfpMigncXBn4SS6mxaKEvb17nCfTw9dNM86yaH\n"
    "tafajrvhAIV/BNXV0FKqdJjxtS3lT+A4RCfchJbx7Yc0LcsXgB46thP1yGDO7shX\n"
    "8QzgpoQNQ/iofSRh6PJygBvWvj3+S46E8aGn5rP6ROHcBR/R8Jiwv5nxYUUCKbtf\n"
    "mWPvXevyTZvbIDbwOYr54hK4psPfplf8t3q1Y4uN8RrwdfKCZ9KnkAdv+VH4zYpZ\n"
    "pAlQXINOg3QUSAeLTewumzGZYs46SsiaICFp17T6EVn1voyv6zYbmv5sGyvSwA8f\n"
    "BPPsSKz4/1xvn+j6qKZkWKeY4Dp5EmrC0mrrRUolQQKBgQDey8Og7vUOP8I/nvzb\n"
    "ktdcaKPIrfW+Hli823Wd/ueGNAZmvKsRNhpzMFUnCDaLD0+yYRjEX1vAhS3d+xzU\n"
    "cGseA2LP80xwEkv140aQ+jCiOrhuj04ozTyylRPkb4825Zy6rFbivlfPKuEfYJjf\n"
    "XcR+uJsv/jPxNRt0/IGB5tuzcQKBgQC2zNp3IkkdC45cmGiMaf3MJAjDpSmuD2PC\n"
    "nmpoxgfBsc8xA41utFt/FQOfSzRBrqX7177gVcgYXmALlNbMHXF8qx0Mkp7PVyJi\n"
    "MHNG4YP3cSlp6brA1Gp3stoLeQ1d843mhxVOsNVxbPLY4WixkEtyWMcoIwLoVt9L\n"
    "Q0pZVxLl7wKBgCM+Omj3w94IKfMkdD1LojOk/dud4RS8+i6NzLI8g2VQT37q82ia\n"
    "lV6JU78D5pTizCmcgG135Cy1JIdL1MiqK9eok3Xvt7S2wDtaQ2xll1HiVhBvLN75\n"
    "cFOTj30ARLhbZAqHfosJrxw/XTM4dZZH3/BnxWy3GoJac0hzNQ1WdoSRAoGAMuMs\n"
    "HeYJfHBvHQ/AavZGlMGjPvOHetEF8HOxI6GdHyqkhvx6Lss+fU4YSAvjbDV2N3mD\n"
    "xWeb4EzFZ/PzJ7c6lH3+BDX8x7N1+ueJ771vwz5ZTQan2m5HhTLgyDjWo8TdR8Nr\n"
    "BxDrGjw+DmoRfvywRBC6wE2ezZcBai49UEmRFTkCgYEAmF675y8jE9+3UwDO57JH\n"
    "dEOSPTfrQK4HDiohZbFjbZQJi1qC5ihgdWolJs2Q9UW8cVD49x9vtzDpnICrSEcj\n"
    "hNJlWFYLlDVSNNXNu89DX2sDf8muL/JnD4tbuh9o/Aoi+rbIc3h5LbJE8v53/foV\n"
    "M7UrrqiIfUAT91i5BAq6riM=\n"
    "-----END PRIVATE KEY-----\n";

inline constexpr char kFixturePkcs1Pem[] =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "MIIEowIBAAKCAQEAnxcllYFGUBG9ZN/rCTPIUEAgNJqNN1wokgBnk7FDBDL2N1uN\n"
    "wreMqTSTL9E9roZlSpMvaQ+CGjZs2yAWCShrpxEnXHbT0HW2AxBRCm9zs4f25NdZ\n"
    "z6wQcoMchsOZxvHReifWCytx4osYULGcnuOkJfp98Xqu4kpUbIMkl8kQu4i9L2JI\n"
    "EPWgkLxmSajozYCYthEzxqN/qS39kciei+orww+cZk9/NdyTQ7ba7dYRhPPRMWcV\n"
    "4jmtCex118VkqeKut7PGDi3Swrp2HGecrBw4WJDkO8BirA3hbebeeIJV9bJ+ntyb\n"
    "pLOzvBJOYMH+WGtr/elj2VhNz3IuAA2AE5KbfwIDAQABAoIBAApHKoxwH6TIoJ3F\n"
    "wZ+EkupsWihL29e5wn08PXTTPOsmh7Wn2o674QCFfwTV1dBSqnSY8bUt5U/gOEQn\n"
    "3ISW8e2HNC3LF4AeOrYT9chgzu7IV/EM4KaEDUP4qH0kYejycoAb1r49/kuOhPGh\n"
    "p+az+kTh3AUf0fCYsL+Z8WFFAim7X5lj713r8k2b2yA28DmK+eISuKbD36ZX/Ld6\n"
    "tWOLjfEa8HXygmfSp5AHb/lR+M2KWaQJUFyDToN0FEgHi03sLpsxmWLOOkrImiAh\n"
    "ade0+hFZ9b6Mr+s2G5r+bBsr0sAPHwTz7Eis+P9cb5/o+qimZFinmOA6eRJqwtJq\n"
    "60VKJUECgYEA3svDoO71Dj/CP57825LXXGijyK31vh5YvNt1nf7nhjQGZryrETYa\n"
    "czBVJwg2iw9PsmEYxF9bwIUt3fsc1HBrHgNiz/NMcBJL9eNGkPowojq4bo9OKM08\n"
    "spUT5G+PNuWcuqxW4r5XzyrhH2CY313EfribL/4z8TUbdPyBgebbs3ECgYEAtsza\n"
    "dyJJHQuOXJhojGn9zCQIw6Uprg9jwp5qaMYHwbHPMQONbrRbfxUDn0s0Qa6l+9e+\n"
    "4FXIGF5gC5TWzB1xfKsdDJKez1ciYjBzRuGD93Epaem6wNRqd7LaC3kNXfON5ocV\n"
    "TrDVcWzy2OFosZBLcljHKCMC6FbfS0NKWVcS5e8CgYAjPjpo98PeCCnzJHQ9S6Iz\n"
    "pP3bneEUvPoujcyyPINlUE9+6vNompVeiVO/A+aU4swpnIBtd+QstSSHS9TIqivX\n"
    "qJN177e0tsA7WkNsZZdR4lYQbyze+XBTk499AES4W2QKh36LCa8cP10zOHWWR9/w\n"
    "Z8VstxqCWnNIczUNVnaEkQKBgDLjLB3mCXxwbx0PwGr2RpTBoz7zh3rRBfBzsSOh\n"
    "nR8qpIb8ei7LPn1OGEgL42w1djd5g8Vnm+BMxWfz8ye3OpR9/gQ1/Mezdfrnie+9\n"
    "b8M+WU0Gp9puR4Uy4Mg41qPE3UfDawcQ6xo8Pg5qEX78sEQQusBNns2XAWouPVBJ\n"
    "kRU5AoGBAJheu+cvIxPft1MAzueyR3RDkj0360CuBw4qIWWxY22UCYtaguYoYHVq\n"
    "JSbNkPVFvHFQ+Pcfb7cw6ZyAq0hHI4TSZVhWC5Q1UjTVzbvPQ19rA3/Jri/yZw+L\n"
    "W7ofaPwKIvq2yHN4eS2yRPL+d/36FTO1K66oiH1AE/dYuQQKuq4j\n"
    "-----END RSA PRIVATE KEY-----\n";

inline constexpr char kFixtureAndroidPublicKey[] =
    "QAAAAIHb5vx/m5ITgA0ALnLPTVjZY+n9a2tY/sFgThK8s7Okm9yefrL1VYJ43uZt4Q2sYsA75JBYOBysnGccdrrC0i"
    "0OxrO3ruKpZMXXdewJrTniFWcx0fOEEdbt2rZDk9w1f09mnA/DK+qLnsiR/S2pf6PGMxG2mIDN6KhJZryQoPUQSGIv"
    "vYi7EMmXJINsVErirnrxffolpOOenLFQGIvicSsL1id60fHGmcOGHINyEKzPWdfk9oezc28KURADtnXQ03ZcJxGnay"
    "gJFiDbbDYagg9pL5NKZYauPdEvkzSpjLfCjVs39jIEQ7GTZwCSKFw3jZo0IEBQyDMJ699kvRFQRoGVJRefepcZ+n4N"
    "97++kUKJhzUPsRQHDVACyU4dzSV3G2BhDK6JjRke7qDnCN9WqAd4b0yi/oNwL6/BPYAyl71EhYdWQTjvBKHE3DmWLR"
    "0adKifEl3lUdmDDEEiM0Euw9Gr6fLXNSGdgGZNL8Dd1s9FKUOFp0VcyJytpvt81XsNmoK7OGLQfXKG9bHSyn/7tfoB"
    "1pcYDwaGr+pnn9Mun0qz45+1koWbBHYa4dNz7bLk5C4sJ37lXRMju08JX6s8u7sEa7Mk/q/brSBAQbyhBcev88KHiV"
    "EuOxnUPfHQbWYhTHABRBxB0YKxqNqmGt1+L2pUOWI/GuUzLWGKXCfIvubX3y6TPwEAAQA=";

inline constexpr char kFixtureToken[] = "0123456789abcdefghij";

inline constexpr char kFixtureSignatureHex[] =
    "1a6f503e594517536178c279da0151f7ba55738c07007a52b54187c4b29f48e1"
    "edbaa440b7b8ff38f426573fed3c32fd1cfa20ee361a023d4b032c69e3248b82"
    "374eee9e9115ba48bccb1c28a1d0eb6e18615b929f2c46b6a29ee56f97dfe96c"
    "3bf420c498f60958a6ae07cd989504695768635277688f38e41491ebadcd2ef2"
    "79e6b9656a0daaecbac69151e96e3abd557e1bec9f640b1ef947c198cbb273b3"
    "5b96bb993a9b8ff0a75cc6ee46cd7614931b0dd07a69a41f82b902aa74268796"
    "1c6a6f1d79492b755edfdc46ff4ff9b2e699fd6569a8c4a3f2bc1631d7ad4bd8"
    "9af1a76e9e996f64ab532d17360f7a7a21570805dcc7672883a51dd7f3c3382c";

}  // namespace kavlen::testing
