#!/usr/bin/python3
"""Rewrites paths that the layout change moved (ca/ into rooms by subsystem,
utils/ by concern, three files between common/, utils/ and net/), in every
tracked source, CMake, script and text file of the working tree.

Run it from the repository root after merging a branch that was started
before the move, so that its new or changed files name the new paths:

    scripts/layout_moves.py           # rewrite
    scripts/layout_moves.py --check   # list what would change, change nothing
"""
import os
import re
import subprocess
import sys

MOVED = {
    "ca/ca_AdvancedMenu.cpp": "ca/console/genesis_builder.cpp",
    "ca/ca_AdvancedMenu.h": "ca/console/genesis_builder.h",
    "ca/ca_DoubleSpendCache.cpp": "ca/flow/double_spend_cache.cpp",
    "ca/ca_DoubleSpendCache.h": "ca/flow/double_spend_cache.h",
    "ca/ca_FailedTransactionCache.cpp": "ca/flow/failed_tx_cache.cpp",
    "ca/ca_FailedTransactionCache.h": "ca/flow/failed_tx_cache.h",
    "ca/ca_account_console.cpp": "ca/console/account_console.cpp",
    "ca/ca_algorithm.cpp": "ca/rules/chain_rules.cpp",
    "ca/ca_algorithm.h": "ca/rules/chain_rules.h",
    "ca/ca_algorithm_bonus.cpp": "ca/rules/bonus.cpp",
    "ca/ca_algorithm_save.cpp": "ca/rules/save_rollback.cpp",
    "ca/ca_algorithm_stake.cpp": "ca/rules/stake.cpp",
    "ca/ca_algorithm_sum.cpp": "ca/rules/sum_hash.cpp",
    "ca/ca_algorithm_verify.cpp": "ca/rules/verify.cpp",
    "ca/ca_amount.h": "ca/rules/amount.h",
    "ca/ca_block_build.cpp": "ca/blocks/block_build.cpp",
    "ca/ca_block_build.h": "ca/blocks/block_build.h",
    "ca/ca_block_compator.h": "ca/rules/block_order.h",
    "ca/ca_block_http_callback.cpp": "ca/blocks/block_http_callback.cpp",
    "ca/ca_block_http_callback.h": "ca/blocks/block_http_callback.h",
    "ca/ca_blockcache.cpp": "ca/blocks/block_cache.cpp",
    "ca/ca_blockcache.h": "ca/blocks/block_cache.h",
    "ca/ca_blockhelper.cpp": "ca/blocks/block_pool.cpp",
    "ca/ca_blockhelper.h": "ca/blocks/block_pool.h",
    "ca/ca_blockhelper_flow.cpp": "ca/blocks/block_pool_flow.cpp",
    "ca/ca_blockhelper_missing.cpp": "ca/blocks/block_pool_missing.cpp",
    "ca/ca_blockhelper_save.cpp": "ca/blocks/block_pool_save.cpp",
    "ca/ca_blockmointor.cpp": "ca/blocks/block_monitor.cpp",
    "ca/ca_blockmointor.h": "ca/blocks/block_monitor.h",
    "ca/ca_blockstroage.cpp": "ca/blocks/block_storage.cpp",
    "ca/ca_blockstroage.h": "ca/blocks/block_storage.h",
    "ca/ca_checker.cpp": "ca/flow/tx_conflicts.cpp",
    "ca/ca_checker.h": "ca/flow/tx_conflicts.h",
    "ca/ca_clock.cpp": "ca/rules/clock.cpp",
    "ca/ca_clock.h": "ca/rules/clock.h",
    "ca/ca_console_contract.cpp": "ca/console/contract_console.cpp",
    "ca/ca_console_wallet.cpp": "ca/console/wallet_console.cpp",
    "ca/ca_contract_rpc.cpp": "ca/contract_rpc.cpp",
    "ca/ca_dev_cache.cpp": "ca/console/dev_cache.cpp",
    "ca/ca_dev_cache.h": "ca/console/dev_cache.h",
    "ca/ca_dev_chain.cpp": "ca/console/dev_chain.cpp",
    "ca/ca_dev_gen.cpp": "ca/console/dev_gen.cpp",
    "ca/ca_dev_keys.cpp": "ca/console/dev_keys.cpp",
    "ca/ca_dev_menu.cpp": "ca/console/dev_menu.cpp",
    "ca/ca_dev_menu.h": "ca/console/dev_menu.h",
    "ca/ca_dev_net.cpp": "ca/console/dev_net.cpp",
    "ca/ca_dev_tools.h": "ca/console/dev_tools.h",
    "ca/ca_evmone.cpp": "ca/contract/executor.cpp",
    "ca/ca_evmone.h": "ca/contract/executor.h",
    "ca/ca_evmone_host.cpp": "ca/contract/host.cpp",
    "ca/ca_evmone_host.h": "ca/contract/host.h",
    "ca/ca_flow_signers.cpp": "ca/flow/flow_signers.cpp",
    "ca/ca_flow_signers.h": "ca/flow/flow_signers.h",
    "ca/ca_interface.cpp": "ca/light_client.cpp",
    "ca/ca_interface.h": "ca/light_client.h",
    "ca/ca_peer_voices.cpp": "ca/sync/peer_voices.cpp",
    "ca/ca_peer_voices.h": "ca/sync/peer_voices.h",
    "ca/ca_qualification.cpp": "ca/rules/qualification.cpp",
    "ca/ca_qualification.h": "ca/rules/qualification.h",
    "ca/ca_sync_block.cpp": "ca/sync/sync_block.cpp",
    "ca/ca_sync_block.h": "ca/sync/sync_block.h",
    "ca/ca_sync_fast.cpp": "ca/sync/sync_fast.cpp",
    "ca/ca_sync_new.cpp": "ca/sync/sync_new.cpp",
    "ca/ca_sync_probe.cpp": "ca/sync/fork_probe.cpp",
    "ca/ca_sync_zero.cpp": "ca/sync/sync_zero.cpp",
    "ca/ca_test.cpp": "ca/blocks/block_print.cpp",
    "ca/ca_test.h": "ca/blocks/block_print.h",
    "ca/ca_thread_test.cpp": "ca/console/tx_generator.cpp",
    "ca/ca_thread_test.h": "ca/console/tx_generator.h",
    "ca/ca_transaction.cpp": "ca/flow/tx_flow.cpp",
    "ca/ca_transaction.h": "ca/flow/tx_flow.h",
    "ca/ca_transaction_block.cpp": "ca/blocks/block_sign.cpp",
    "ca/ca_transaction_cache.cpp": "ca/flow/pending_pool.cpp",
    "ca/ca_transaction_cache.h": "ca/flow/pending_pool.h",
    "ca/ca_transaction_entity.h": "ca/flow/pending_tx.h",
    "ca/ca_txhelper.cpp": "ca/txbuild/tx_helper.cpp",
    "ca/ca_txhelper.h": "ca/txbuild/tx_helper.h",
    "ca/ca_txhelper_contract.cpp": "ca/txbuild/tx_helper_contract.cpp",
    "ca/ca_txinfo_number.h": "ca/rules/txinfo_number.h",
    "ca/ca_vrf.cpp": "ca/flow/vrf.cpp",
    "ca/ca_vrf.h": "ca/flow/vrf.h",
    "common/global_data.cpp": "net/global_data.cpp",
    "common/global_data.h": "net/global_data.h",
    "common/time_report.cpp": "utils/diagnostics/time_report.cpp",
    "common/time_report.h": "utils/diagnostics/time_report.h",
    "utils/account.cpp": "utils/accounts/account.cpp",
    "utils/account.h": "utils/accounts/account.h",
    "utils/account_manager.cpp": "utils/accounts/account_manager.cpp",
    "utils/account_manager.h": "utils/accounts/account_manager.h",
    "utils/base58.cpp": "utils/accounts/base58.cpp",
    "utils/base58.h": "utils/accounts/base58.h",
    "utils/base64.cpp": "utils/text/base64.cpp",
    "utils/base64.h": "utils/text/base64.h",
    "utils/bip39.cpp": "utils/accounts/bip39.cpp",
    "utils/bip39.h": "utils/accounts/bip39.h",
    "utils/compress.cpp": "utils/text/compress.cpp",
    "utils/compress.h": "utils/text/compress.h",
    "utils/console.cpp": "utils/console/console.cpp",
    "utils/console.h": "utils/console/console.h",
    "utils/cycliclist.hpp": "utils/console/cycliclist.hpp",
    "utils/envelop.cpp": "utils/accounts/envelop.cpp",
    "utils/envelop.h": "utils/accounts/envelop.h",
    "utils/evm_utils.cpp": "utils/accounts/evm_utils.cpp",
    "utils/evm_utils.h": "utils/accounts/evm_utils.h",
    "utils/file_util.cpp": "common/file_util.cpp",
    "utils/file_util.h": "common/file_util.h",
    "utils/hash.cpp": "utils/accounts/hash.cpp",
    "utils/hash.h": "utils/accounts/hash.h",
    "utils/hex_code.cpp": "utils/text/hex_code.cpp",
    "utils/hex_code.h": "utils/text/hex_code.h",
    "utils/keccak.cpp": "utils/accounts/keccak.cpp",
    "utils/keccak.h": "utils/accounts/keccak.h",
    "utils/ntp.cpp": "utils/clock/ntp.cpp",
    "utils/ntp.h": "utils/clock/ntp.h",
    "utils/openssl_ptr.h": "utils/accounts/openssl_ptr.h",
    "utils/qrcode.cpp": "utils/console/qrcode.cpp",
    "utils/qrcode.h": "utils/console/qrcode.h",
    "utils/string_util.cpp": "utils/text/string_util.cpp",
    "utils/string_util.h": "utils/text/string_util.h",
    "utils/time_util.cpp": "utils/clock/time_util.cpp",
    "utils/time_util.h": "utils/clock/time_util.h",
    "utils/util.cpp": "utils/text/util.cpp",
    "utils/util.h": "utils/text/util.h",
    "utils/zav_benchmark.cpp": "utils/diagnostics/zav_benchmark.cpp",
    "utils/zav_benchmark.h": "utils/diagnostics/zav_benchmark.h",
}

EXTENSIONS = (".cpp", ".h", ".hpp", ".inc", ".cc", ".txt", ".cmake", ".md", ".sh", ".py", ".cjs")


def main():
    check = "--check" in sys.argv[1:]
    # A moved path only counts as a whole path: not inside a longer name.
    pattern = re.compile(r"(?<![\w/])(" + "|".join(re.escape(p) for p in sorted(MOVED, key=len, reverse=True)) +
                         r")(?![\w.])")
    files = subprocess.check_output(["git", "ls-files"], text=True).splitlines()
    me = os.path.relpath(__file__)
    changed = []
    for name in files:
        if not name.endswith(EXTENSIONS) or name == me or not os.path.isfile(name):
            continue
        try:
            with open(name, encoding="utf-8") as f:
                text = f.read()
        except UnicodeDecodeError:
            continue
        new = pattern.sub(lambda m: MOVED[m.group(1)], text)
        if new != text:
            changed.append(name)
            if not check:
                with open(name, "w", encoding="utf-8") as f:
                    f.write(new)
    for name in changed:
        print(name)
    return 1 if check and changed else 0


if __name__ == "__main__":
    sys.exit(main())
