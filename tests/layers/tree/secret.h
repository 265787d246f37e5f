// for owner.cpp alone
