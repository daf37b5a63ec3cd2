# tilewright.mk: makes a sprite of every sprite sheet under a folder, one
# tilewright-batch run per folder of sheets, as many folders at once as
# make -j allows. A game's Makefile sets the variables, then includes this
# file (GNU make 4.3 or newer):
#
#   TILEWRIGHT_SHEETS = art                      # a folder, searched recursively
#   TILEWRIGHT_SPRITES = build/sprites           # build/sprites/<path under art>.spr
#   TILEWRIGHT_FRAME_SIZE = 32 32                # every sheet without a size of its own
#   TILEWRIGHT_FRAME_SIZE.units/ = 96 96         # every sheet under art/units, at any depth
#   TILEWRIGHT_FRAME_SIZE.ui/icons.png = 16 8    # one sheet, by its path under art
#   include /usr/share/tilewright/tilewright.mk
#   all: tilewright-sprites
#   clean: tilewright-clean
#
# A sheet's own size wins over its folders', and the deepest folder's over
# those above it. Optional: TILEWRIGHT_PATTERN, the sheets' file names
# (default *.png); TILEWRIGHT_BATCH, the program that writes the sprites
# (default: the tilewright-batch beside TILEWRIGHT when that is set,
# otherwise the one installed beside this file, <prefix>/bin for
# <prefix>/share/tilewright/tilewright.mk). V=1 on make's command line shows
# the full commands instead of one line per folder.
#
# It defines the targets tilewright-sprites and tilewright-clean, and the
# variable TILEWRIGHT_SPRITE_FILES, every sprite's path: the includer's
# rules on sprites run after their folders' batches. Its other names start
# with tilewright_. It leaves the includer's default goal, built-in rules
# and special targets as they were. When the includer makes the program,
# TILEWRIGHT_BATCH is its path and every batch waits for it.
#
# A folder's batch runs when one of its sheets is newer than its last
# whole run, when the folder's list of sheets and sizes changed, when one
# of its sprites is missing, and, when TILEWRIGHT_BATCH names a file, when
# the program changed. With -u it rewrites exactly the sprites that are out
# of date: newer sheet, other frame size, missing; all of the folder's when
# the program changed. A failed or interrupted batch leaves every sprite
# whole, and the next make runs that folder again. The folders' lists, and
# keys that tell whether a list changed, are kept in .tilewright in the
# sprites' folder, each replaced whole by a rename, never written in place,
# beside an empty mark of each folder's last whole run, whose time alone
# counts. The sprites of sheets that went are removed, with the folders
# that this leaves empty.
#
# A name that make cannot handle (a blank, or one of : ; | % * ? [ \ $)
# stops make before anything runs, with a message that names the file.
# Files and folders whose names start with a dot are not searched. A link
# to a folder is followed unless its real folder was searched already, or
# holds one that was: every real folder is searched once, by its name
# without links if it has one, so link cycles end. The sheets are taken as
# files that nothing makes: a rule of the includer's for one of them is not
# used.

# Where this file is, taken before another include can change it.
tilewright_here := $(dir $(lastword $(MAKEFILE_LIST)))
tilewright_goal := $(.DEFAULT_GOAL)

TILEWRIGHT_PATTERN ?= *.png
ifeq ($(origin TILEWRIGHT_BATCH),undefined)
ifeq ($(origin TILEWRIGHT),undefined)
TILEWRIGHT_BATCH := $(abspath $(tilewright_here)../../bin/tilewright-batch)
else
TILEWRIGHT_BATCH = $(if $(findstring /,$(TILEWRIGHT)),$(dir $(TILEWRIGHT)))tilewright-batch
endif
endif

tilewright_empty :=
tilewright_space := $(tilewright_empty) $(tilewright_empty)
tilewright_comma := ,
define tilewright_newline


endef
tilewright_fail = $(error tilewright.mk: $1)
# Whether two strings differ, neither of which holds a newline.
tilewright_differ = $(subst $(tilewright_newline)$1$(tilewright_newline),,$(tilewright_newline)$2$(tilewright_newline))
# The options make was given as single letters, such as n for make -n.
tilewright_flags := $(firstword -$(MAKEFLAGS))
# make -n, -q and -t change no file of the include's.
tilewright_dryrun := $(strip $(foreach f,n q t,$(findstring $f,$(tilewright_flags))))
# Grouped targets came with GNU make 4.3, as did the behaviour of $(shell)
# and $(file) that this relies on.
ifeq ($(filter grouped-target,$(.FEATURES)),)
$(call tilewright_fail,GNU make $(MAKE_VERSION) is too old: this needs 4.3 or newer)
endif

# A folder without ./ in front or / behind, as make names files; "." stays.
tilewright_folder = $(if $(filter ./% %/,$1),$(call tilewright_folder,$(patsubst ./%,%,$(patsubst %/,%,$1))),$1)
# What file names in the folder start with: nothing for ".".
tilewright_prefix = $(if $(filter .,$1),,$1/)

# Characters that break make's rule lines or its globbing of file names, in
# the names $1, which are $2s; which name holds which is looked for only
# when one does. The first test spells out each of tilewright_badchars: a
# foreach over them costs a make with nothing to do a twentieth more.
tilewright_badchars := : ; | % * ? [ \ $$
tilewright_checknames = $(if $(or $(findstring :,$1),$(findstring ;,$1),$(findstring |,$1),$(findstring %,$1),$(findstring *,$1),$(findstring ?,$1),$(findstring [,$1),$(findstring \,$1),$(findstring $$,$1)),$(call tilewright_badname,$1,$2))
tilewright_badname = $(foreach c,$(tilewright_badchars),$(if $(findstring $c,$1),$(call tilewright_fail,make cannot handle the '$c' in the $2 '$(firstword $(foreach n,$1,$(if $(findstring $c,$n),$n)))')))

# A name with a blank comes out of $(wildcard) as two words or more, and all
# but the first lack the folder's prefix $1. tilewright_rejoin puts the
# names in the words $2 back together and keeps those that were split.
tilewright_rejoin = $(eval tilewright_name :=)$(foreach w,$2,$(if $(filter $(subst %,\%,$1)%,$w),$(tilewright_split)$(eval tilewright_name := $$w),$(eval tilewright_name += $$w)))$(tilewright_split)
tilewright_split = $(if $(findstring $(tilewright_space),$(tilewright_name)),'$(patsubst %/,%,$(tilewright_name))')
tilewright_blanks = $(if $(filter-out $(subst %,\%,$1)%,$2 $3),$(call tilewright_blank,$1,$2,folder)$(call tilewright_blank,$1,$3,sheet))
tilewright_blank = $(if $(filter-out $(subst %,\%,$1)%,$2),$(call tilewright_fail,make cannot handle a blank in a $3's name: $(strip $(call tilewright_rejoin,$1,$2))))

# The search. tilewright_find notes the folder whose prefix is $1 and whose
# real path is $2 as searched and, when files in it match the glob, as a
# holder of sheets, in tilewright_in.<prefix>; then the real folders below
# it. A folder below it whose real path is not the folder's real path and
# its name is reached by a link: its prefix and real path, as prefix|path,
# wait in tilewright_links until every real folder is searched.
tilewright_seen :=
tilewright_links :=
tilewright_holders :=
tilewright_find = $(eval tilewright_seen += $$2)$(call tilewright_findin,$1,$2,$(wildcard $1*/),$(wildcard $1$(TILEWRIGHT_PATTERN)))
tilewright_findin = $(call tilewright_blanks,$1,$3,$4)$(call tilewright_checknames,$(patsubst %/,%,$3),folder) \
	$(if $4,$(eval tilewright_in.$$1 := $$4)$(eval tilewright_holders += $$1))$(foreach d,$3,$(call tilewright_into,$d,$2/$(notdir $(patsubst %/,%,$d)),$(call tilewright_real,$d)))
# A real path as one word that is no pattern: each blank, %, and | a ?.
tilewright_real = $(subst |,?,$(subst %,?,$(subst $(tilewright_space),?,$(realpath $1))))
tilewright_into = $(if $(filter $2,$3),$(call tilewright_find,$1,$3),$(eval tilewright_links += $$1|$$3))
# Then the links, in rounds: those that a round's folders hold wait for
# the next.
tilewright_follow = $(if $(tilewright_links),$(call tilewright_round,$(tilewright_links)))
tilewright_round = $(eval tilewright_links :=)$(foreach l,$1,$(call tilewright_link,$(subst |, ,$l)))$(call tilewright_follow)
tilewright_link = $(if $(filter $(lastword $1) $(lastword $1)/%,$(tilewright_seen)),,$(call tilewright_find,$(firstword $1),$(lastword $1)))

# A frame size must be two digit strings, each at most 2147483647; $1 is
# the size, $2 where it was set.
tilewright_nodigits = $(subst 0,,$(subst 1,,$(subst 2,,$(subst 3,,$(subst 4,,$(subst 5,,$(subst 6,,$(subst 7,,$(subst 8,,$(subst 9,,$1))))))))))
tilewright_nozeros = $(if $(filter 0%,$1),$(if $(filter 0,$1),0,$(call tilewright_nozeros,$(patsubst 0%,%,$1))),$1)
tilewright_length = $(words $(subst 0,0 ,$(subst 1,1 ,$(subst 2,2 ,$(subst 3,3 ,$(subst 4,4 ,$(subst 5,5 ,$(subst 6,6 ,$(subst 7,7 ,$(subst 8,8 ,$(subst 9,9 ,$1)))))))))))
tilewright_toolarge = $(or $(filter-out 1 2 3 4 5 6 7 8 9 10,$(call tilewright_length,$1)),$(and $(filter 10,$(call tilewright_length,$1)),$(filter-out $1,$(firstword $(sort $1 2147483647)))))
tilewright_checksize = $(if $(filter-out 2,$(words $1)),$(call tilewright_fail,$2 is "$1": give a frame width and a frame height)) \
	$(foreach v,$1,$(if $(call tilewright_nodigits,$v),$(call tilewright_fail,$2 is "$1": the frame size $v is not a digit string))) \
	$(foreach v,$1,$(if $(call tilewright_toolarge,$(call tilewright_nozeros,$v)),$(call tilewright_fail,$2 is "$1": the frame size $v is above 2147483647)))

ifeq ($(strip $(TILEWRIGHT_SHEETS)),)
$(call tilewright_fail,set TILEWRIGHT_SHEETS to the folder of the sheets before the include)
endif
ifeq ($(strip $(TILEWRIGHT_SPRITES)),)
$(call tilewright_fail,set TILEWRIGHT_SPRITES to the folder for the sprites before the include)
endif
$(foreach v,TILEWRIGHT_SHEETS TILEWRIGHT_SPRITES TILEWRIGHT_PATTERN,$(if $(filter-out 1,$(words $($v))),$(call tilewright_fail,make cannot handle the blank in $v = $($v))))
tilewright_home = $(patsubst ~/%,$(HOME)/%,$(patsubst ~,$(HOME),$1))
tilewright_sheetdir := $(call tilewright_folder,$(call tilewright_home,$(strip $(TILEWRIGHT_SHEETS))))
tilewright_spritedir := $(call tilewright_folder,$(call tilewright_home,$(strip $(TILEWRIGHT_SPRITES))))
$(call tilewright_checknames,$(tilewright_sheetdir),folder)
$(call tilewright_checknames,$(tilewright_spritedir),folder)
ifeq ($(wildcard $(tilewright_sheetdir)/),)
$(call tilewright_fail,TILEWRIGHT_SHEETS = $(TILEWRIGHT_SHEETS) is not a folder)
endif
tilewright_sheetroot := $(call tilewright_prefix,$(tilewright_sheetdir))
tilewright_spriteroot := $(call tilewright_prefix,$(tilewright_spritedir))

# Every sheet, by its path under TILEWRIGHT_SHEETS. What is in a sprites
# folder inside the sheets' folder is no sheet.
$(call tilewright_find,$(tilewright_sheetdir)/,$(call tilewright_real,$(tilewright_sheetdir)))$(call tilewright_follow)
tilewright_inner := $(if $(tilewright_spriteroot),$(patsubst $(tilewright_sheetroot)%,%,$(filter $(tilewright_sheetroot)%,$(tilewright_spriteroot))))
ifneq ($(tilewright_inner),)
tilewright_holders := $(filter-out $(tilewright_sheetdir)/$(tilewright_inner)%,$(tilewright_holders))
endif
tilewright_holders := $(sort $(tilewright_holders))
tilewright_all := $(foreach k,$(tilewright_holders),$(tilewright_in.$k))
$(call tilewright_checknames,$(tilewright_all),sheet)
# Sheets as make names them: without the ./ of a search of ".".
tilewright_plain = $(if $(tilewright_sheetroot),$1,$(patsubst ./%,%,$1))
tilewright_sheets := $(call tilewright_plain,$(tilewright_all))
# The sheets' paths under TILEWRIGHT_SHEETS, sorted, which few makes need.
tilewright_names = $(sort $(patsubst $(tilewright_sheetdir)/%,%,$(tilewright_all)))
ifeq ($(tilewright_holders),)
$(warning tilewright.mk: no sheet matches $(TILEWRIGHT_PATTERN) under $(TILEWRIGHT_SHEETS))
endif

# Frame sizes. Every one that is set is checked, and must name a sheet or,
# with a slash behind, a folder under TILEWRIGHT_SHEETS that holds one.
tilewright_ups = $(if $1,$1 $(call tilewright_ups,$(patsubst ./,,$(dir $(patsubst %/,%,$1)))))
tilewright_under = $(sort $(foreach k,$(tilewright_holders),$(call tilewright_ups,$(patsubst $(tilewright_sheetdir)/%,%,$k))))
tilewright_sized := $(patsubst TILEWRIGHT_FRAME_SIZE.%,%,$(filter TILEWRIGHT_FRAME_SIZE.%,$(.VARIABLES)))
$(foreach n,$(tilewright_sized),$(call tilewright_checksize,$(TILEWRIGHT_FRAME_SIZE.$n),TILEWRIGHT_FRAME_SIZE.$n))
tilewright_nothing := $(if $(tilewright_sized),$(firstword $(filter-out $(tilewright_names) $(tilewright_under),$(tilewright_sized))))
ifneq ($(tilewright_nothing),)
$(call tilewright_fail,TILEWRIGHT_FRAME_SIZE.$(tilewright_nothing) names no sheet or folder under $(TILEWRIGHT_SHEETS)$(if $(filter $(tilewright_nothing)/,$(tilewright_under)), (a folder's ends in a slash: TILEWRIGHT_FRAME_SIZE.$(tilewright_nothing)/)))
endif
ifneq ($(strip $(TILEWRIGHT_FRAME_SIZE)),)
$(call tilewright_checksize,$(TILEWRIGHT_FRAME_SIZE),TILEWRIGHT_FRAME_SIZE)
endif
# Whether TILEWRIGHT_FRAME_SIZE.$1 is set.
tilewright_set = $(filter-out undefined,$(origin TILEWRIGHT_FRAME_SIZE.$1))
# The size of the sheets in the folder $1 (its path under TILEWRIGHT_SHEETS
# with a slash behind, empty for the top) that have none of their own: the
# folder's, or that of the folder above it.
tilewright_dirsize = $(strip $(if $1,$(if $(tilewright_set),$(TILEWRIGHT_FRAME_SIZE.$1),$(call tilewright_dirsize,$(patsubst ./,,$(dir $(patsubst %/,%,$1))))),$(TILEWRIGHT_FRAME_SIZE)))
# Whether any sheet has a size of its own: only then is each looked at.
tilewright_ownsizes := $(filter-out %/,$(tilewright_sized))

# Each folder that holds sheets, by its prefix k (art/ui/), gets:
#   tilewright_rel.k   its path under TILEWRIGHT_SHEETS (ui/, or empty)
#   tilewright_to.k    the sprites' folder (build/sprites/ui/)
#   tilewright_size.k  the size of its sheets that have none of their own
#   tilewright_at.k    its files in .tilewright, without their ending:
#                      .sheets, its batch's list; .key, the key of the
#                      list as it was made; .done, the mark of the last
#                      whole run
# The files in .tilewright are named by the folder's path, each / as @_
# and each @ as @@; the top folder's is @. Its sheets, its sprites and its
# key, the folder's frame sizes and sheets in short (the folder's size
# unless every sheet has its own, those, the sheets), come from functions
# of k, as most makes need none of them.
tilewright_book := $(tilewright_spriteroot).tilewright/
tilewright_key = $(or $(subst /,@_,$(subst @,@@,$(patsubst %/,%,$1))),@)
tilewright_entries = $(if $(tilewright_ownsizes),$(foreach n,$2,$(if $(call tilewright_set,$n),$(subst $(tilewright_space),|,$(strip $(TILEWRIGHT_FRAME_SIZE.$n))),$3)|$(tilewright_sheetroot)$n|$(tilewright_spriteroot)$n.spr),$(join $(addprefix $3|$(tilewright_sheetroot),$2),$(patsubst %,|$(tilewright_spriteroot)%.spr,$2)))
define tilewright_folderof
tilewright_rel.$$k := $$(patsubst $$(tilewright_sheetdir)/%,%,$$k)
tilewright_to.$$k := $$(or $$(tilewright_spriteroot)$$(tilewright_rel.$$k),./)
tilewright_at.$$k := $$(tilewright_book)$$(call tilewright_key,$$(tilewright_rel.$$k))
tilewright_of.$$(tilewright_at.$$k).done := $$k
tilewright_of.$$(tilewright_to.$$k) := $$k
tilewright_size.$$k := $$(call tilewright_dirsize,$$(tilewright_rel.$$k))
endef
tilewright_out = $(patsubst $(tilewright_sheetdir)/%,$(tilewright_spriteroot)%.spr,$(tilewright_in.$1))
tilewright_keyof = $(strip $(if $(filter $(words $(tilewright_in.$1)),$(words $(tilewright_own.$(or $(tilewright_rel.$1),./)))),,$(tilewright_size.$1)) $(tilewright_own.$(or $(tilewright_rel.$1),./)) $(tilewright_in.$1))
# The sheets' own sizes, by folder.
$(foreach n,$(tilewright_ownsizes),$(eval tilewright_own.$$(dir $$n) := $$(tilewright_own.$$(dir $$n)) $$n=$$(subst $$(tilewright_space),|,$$(strip $$(TILEWRIGHT_FRAME_SIZE.$$n)))))
$(foreach k,$(tilewright_holders),$(eval $(tilewright_folderof)))
# A folder's batch's list, one W|H|sheet|sprite word a sheet.
tilewright_newof = $(strip $(call tilewright_entries,,$(patsubst $(tilewright_sheetdir)/%,%,$(tilewright_in.$1)),$(subst $(tilewright_space),|,$(tilewright_size.$1))))
tilewright_unsized := $(firstword $(foreach k,$(tilewright_holders),$(if $(tilewright_size.$k),,$(foreach n,$(patsubst $(tilewright_sheetdir)/%,%,$(tilewright_in.$k)),$(if $(call tilewright_set,$n),,$n)))))
ifneq ($(tilewright_unsized),)
$(call tilewright_fail,the sheet $(tilewright_sheetroot)$(tilewright_unsized) has no frame size: set TILEWRIGHT_FRAME_SIZE$(tilewright_comma) TILEWRIGHT_FRAME_SIZE.$(tilewright_unsized) or one for a folder it is in)
endif

# Every sprite, made once, when it is first needed.
tilewright_sprite_files = $(or $(tilewright_spritelist),$(eval tilewright_spritelist := $$(addprefix $$(tilewright_spriteroot),$$(addsuffix .spr,$$(tilewright_names))))$(tilewright_spritelist))

# What the last make left: each folder's key, against today's; the lists
# of the folders whose key changed or whose list is missing, read back as
# the same words; and the sprites that have no sheet any more. A list whose
# folder holds no sheet now is a folder that went, with all its sprites.
tilewright_read = $(strip $(subst $(tilewright_space),|,$(file <$1)))
tilewright_lastword = $(foreach e,$1,$(lastword $(subst |, ,$e)))
tilewright_lists := $(foreach k,$(tilewright_holders),$(tilewright_at.$k).sheets)
tilewright_marks := $(wildcard $(tilewright_book)*.done)
tilewright_haslist := $(wildcard $(tilewright_book)*.sheets)
# make 4.3 does not always drop the newline that ends what $(file <) reads:
# hence the strip.
tilewright_changed := $(sort $(foreach k,$(tilewright_holders),$(if $(call tilewright_differ,$(strip $(file <$(tilewright_at.$k).key)),$(call tilewright_keyof,$k)),$k)) \
	$(foreach l,$(filter-out $(tilewright_haslist),$(tilewright_lists)),$(tilewright_of.$(l:.sheets=.done))))
$(foreach k,$(tilewright_changed),$(eval tilewright_new.$$k := $$(call tilewright_newof,$$k))$(eval tilewright_old.$$k := $$(call tilewright_read,$$(tilewright_at.$$k).sheets)))
tilewright_wentlists := $(filter-out $(tilewright_lists),$(tilewright_haslist))
tilewright_wentfrom := $(foreach l,$(tilewright_wentlists),$(call tilewright_read,$l))
tilewright_stale := $(if $(tilewright_wentfrom)$(tilewright_changed),$(strip $(filter-out $(tilewright_sprite_files),$(call tilewright_lastword,$(tilewright_wentfrom) $(foreach k,$(tilewright_changed),$(filter-out $(tilewright_new.$k),$(tilewright_old.$k)))))))
# The record of version 1.2 of this file, once.
tilewright_v12 := $(wildcard $(tilewright_spriteroot).tilewright-sizes $(tilewright_spriteroot).tilewright-gone)
ifneq ($(tilewright_v12),)
tilewright_stale += $(filter-out $(tilewright_sprite_files),$(addprefix $(tilewright_spriteroot),$(addsuffix .spr,$(foreach e,$(file <$(tilewright_spriteroot).tilewright-sizes),$(firstword $(subst :, ,$e))))) $(file <$(tilewright_spriteroot).tilewright-gone))
endif
# The folders of the sprites that go, with those above them up to the
# sprites' folder, and the hidden files that a killed run left there.
tilewright_up = $(if $(filter-out ./ $(tilewright_spriteroot),$1),$(patsubst %/,%,$1) $(call tilewright_up,$(dir $(patsubst %/,%,$1))))
tilewright_emptied := $(sort $(foreach d,$(sort $(dir $(tilewright_stale))),$(call tilewright_up,$d)))
tilewright_leftovers = $(wildcard $(addsuffix /.*.tilewright-*,$1))

# The folders to make: the sprites', and the parents of the sprites' own
# folder, which tilewright-clean removes again.
tilewright_folders := $(patsubst %/,%,$(sort $(tilewright_book) $(foreach k,$(tilewright_holders),$(tilewright_to.$k))))
tilewright_missing := $(filter-out $(patsubst %/,%,$(wildcard $(addsuffix /,$(tilewright_folders)))),$(tilewright_folders))
# The folders whose batch must run and whose sprites are looked at again
# after it: a list that changed, no mark of a whole run, a missing folder,
# a missing sprite. Each sprite folder is read once, for the last.
tilewright_gone = $(filter-out $(patsubst $(tilewright_to.$1)%.spr,$1%,$(wildcard $(tilewright_to.$1)*.spr)),$(tilewright_in.$1))
tilewright_redo := $(sort $(tilewright_changed) $(foreach m,$(filter-out $(tilewright_marks),$(foreach k,$(tilewright_holders),$(tilewright_at.$k).done)),$(tilewright_of.$m)) $(foreach d,$(tilewright_missing),$(tilewright_of.$d/)))
tilewright_redo += $(foreach k,$(filter-out $(tilewright_redo),$(tilewright_holders)),$(if $(call tilewright_gone,$k),$k))
$(foreach k,$(tilewright_redo),$(eval tilewright_redo.$$k := tilewright_force))
tilewright_parents := $(strip $(if $(wildcard $(tilewright_spriteroot)),,$(filter-out $(patsubst %/,%,$(wildcard $(addsuffix /,$(call tilewright_up,$(tilewright_spritedir))))),$(call tilewright_up,$(tilewright_spritedir)))))

tilewright_quote = $(foreach f,$1,'$(subst ','\'',$f)')
# Runs the command $1 on the files $2, 256 at a time, as a command line's
# length has a limit, and stops make if it fails.
tilewright_run = $(if $2,$(if $(shell $1 -- $(call tilewright_quote,$(wordlist 1,256,$2))),)$(if $(filter 0,$(.SHELLSTATUS)),,$(call tilewright_fail,$1 failed))$(call tilewright_run,$1,$(wordlist 257,$(words $2),$2)))
# The lines of a list, from its words.
tilewright_lines = $(subst |,$(tilewright_space),$(subst $(tilewright_space),$(tilewright_newline),$(strip $1)))$(tilewright_newline)

ifeq ($(tilewright_dryrun),)
$(call tilewright_run,mkdir -p,$(tilewright_missing))
ifneq ($(tilewright_stale)$(tilewright_v12),)
$(call tilewright_run,rm -f,$(tilewright_stale) $(tilewright_wentlists) $(patsubst %.sheets,%.done,$(tilewright_wentlists)) $(patsubst %.sheets,%.key,$(tilewright_wentlists)) $(call tilewright_leftovers,$(tilewright_emptied)) $(tilewright_v12))
tilewright_empty_folders := $(patsubst %/,%,$(wildcard $(addsuffix /,$(tilewright_emptied))))
ifneq ($(tilewright_empty_folders),)
$(if $(shell printf '%s\0' $(call tilewright_quote,$(tilewright_empty_folders)) | LC_ALL=C sort -rzu | xargs -0 rmdir --ignore-fail-on-non-empty --),)
$(if $(filter 0,$(.SHELLSTATUS)),,$(call tilewright_fail,rmdir failed))
endif
endif
# The lists that changed, and the parents made, are written in a folder of
# their own and moved into .tilewright at once: each is replaced whole. The
# marks of their folders go first, so that a make stopped between the two
# leaves the folder to do.
ifneq ($(tilewright_changed)$(tilewright_parents),)
tilewright_tmp := $(shell mktemp -d '$(tilewright_book)new.XXXXXX')
$(if $(filter 0,$(.SHELLSTATUS)),,$(call tilewright_fail,mktemp failed))
$(foreach k,$(tilewright_changed),$(file >$(tilewright_tmp)/$(notdir $(tilewright_at.$k)).sheets,$(call tilewright_lines,$(tilewright_new.$k)))$(file >$(tilewright_tmp)/$(notdir $(tilewright_at.$k)).key,$(call tilewright_keyof,$k)))
$(if $(tilewright_parents),$(file >$(tilewright_tmp)/parents,$(call tilewright_lines,$(tilewright_parents))))
$(if $(shell rm -f -- $(call tilewright_quote,$(foreach k,$(tilewright_changed),$(tilewright_at.$k).done)) && mv -f -t '$(tilewright_book)' -- '$(tilewright_tmp)'/* && rmdir -- '$(tilewright_tmp)'),)
$(if $(filter 0,$(.SHELLSTATUS)),,$(call tilewright_fail,moving the lists into $(tilewright_book) failed))
endif
endif

# The rules. tilewright-sprites is the folders' marks: a folder's batch
# runs when its mark is older than one of its sheets, its list or the
# program, or when the folder is to redo (tilewright_force). So a make with
# nothing to do looks at the sheets and the marks, and at no sprite: a
# missing one was found by reading its folder.
#
# The sprites have rules for the includer's rules on them. A sprite waits
# for its folder's batch, then is looked at again when its sheet or the
# program is newer than it was, or when its folder is to redo: a batch with
# -u leaves a sprite alone that is older than a sheet that changed beside
# it, so a sprite is not compared with its mark. A sprite that is still
# missing after its batch, as one that is no sheet's, is an error. Reading
# rules for thousands of sprites would make a make with nothing to do two
# fifths slower, so they are made the first time a makefile reads
# TILEWRIGHT_SPRITE_FILES (not in a recipe, where $@ is set, as a recipe
# can make no rule), and a pattern rule that costs nothing until a sprite is
# named stands for them otherwise: its sprites wait for every batch. A
# missing sprite's folder is to redo, which names the folder's sprites as
# targets: make never takes one for an intermediate file to remove.
#
# The program is a prerequisite of every batch when TILEWRIGHT_BATCH names
# a file: then a rule of the includer's that makes it runs first.
tilewright_tool := $(if $(findstring /,$(TILEWRIGHT_BATCH)),$(TILEWRIGHT_BATCH),$(wildcard $(TILEWRIGHT_BATCH)))
tilewright_verbose := $(filter 1,$(V))
tilewright_silent := $(findstring s,$(tilewright_flags))
.PHONY: tilewright-sprites tilewright-clean tilewright_force
tilewright-sprites: $(foreach k,$(tilewright_holders),$(tilewright_at.$k).done)
tilewright_force:

# The sheets are files that nothing makes: an empty recipe spares make its
# search of the built-in rules for each of them. So do the lists, which
# are written before any rule runs.
$(tilewright_sheets): ;
define tilewright_rules
$$(tilewright_at.$$k).sheets: ;
$$(tilewright_at.$$k).done: $$(call tilewright_plain,$$(tilewright_in.$$k)) $$(tilewright_at.$$k).sheets $$(tilewright_tool) $$(tilewright_redo.$$k)
endef
$(foreach k,$(tilewright_holders),$(eval $(tilewright_rules)))
tilewright_missed = $(if $(wildcard $@),,$(call tilewright_fail,no sheet under $(TILEWRIGHT_SHEETS) makes $@))
$(tilewright_spriteroot)%.spr: $(tilewright_sheetroot)% $(tilewright_tool) | tilewright-sprites
	$(tilewright_missed)
define tilewright_spriterule
$$(call tilewright_out,$$k): $$(tilewright_spriteroot)%.spr: $$(tilewright_sheetroot)% $$(tilewright_tool) | $$(tilewright_at.$$k).done
	$$(tilewright_missed)
endef
tilewright_spriterules = $(if $@$(tilewright_ruled),,$(eval tilewright_ruled := 1)$(foreach k,$(tilewright_holders),$(eval $(tilewright_spriterule))))
TILEWRIGHT_SPRITE_FILES = $(tilewright_spriterules)$(tilewright_sprite_files)
$(foreach k,$(tilewright_redo),$(call tilewright_out,$k)): tilewright_force

# A line per folder, as the kernel's build prints one per file, unless
# V=1 or make -s; with -u unless the program changed since the last run.
tilewright_show = $(if $(tilewright_verbose),,@$(if $(tilewright_silent),,printf '  %-7s %s\n' $1 $(call tilewright_quote,$2) && ))
tilewright_update = $(if $(and $(wildcard $@),$(filter $(tilewright_tool),$?)),,-u )
$(foreach k,$(tilewright_holders),$(tilewright_at.$k).done):
	$(call tilewright_show,SPRITE,$(tilewright_to.$(tilewright_of.$@)))$(TILEWRIGHT_BATCH) $(tilewright_update)--from=$(call tilewright_quote,$(@:.done=.sheets)) && : >$(call tilewright_quote,$@)

# tilewright-clean removes the sprites of every list, those of folders that
# went included, the hidden files that killed runs left beside them,
# .tilewright, and then every folder this leaves empty, deepest first: the
# sprites' folders, the sprites' own folder and the parents of it that the
# include made. The lists of names go through files: a command line of
# thousands of names could be too long.
tilewright_allouts = $(sort $(tilewright_sprite_files) $(call tilewright_lastword,$(foreach l,$(wildcard $(tilewright_book)*.sheets),$(call tilewright_read,$l))))
tilewright_alldirs = $(sort $(patsubst %/,%,$(dir $(tilewright_allouts))) $(foreach d,$(sort $(dir $(tilewright_allouts))),$(call tilewright_up,$d)))
tilewright_allfolders = $(patsubst %/,%,$(wildcard $(addsuffix /,$(tilewright_alldirs) $(if $(tilewright_spriteroot),$(tilewright_spritedir)) $(file <$(tilewright_book)parents))))
tilewright_clean := $(tilewright_spriteroot).tilewright-clean
tilewright-clean:
	$(file >$(tilewright_clean),$(subst $(tilewright_space),$(tilewright_newline),$(strip $(tilewright_allouts) $(call tilewright_leftovers,$(tilewright_alldirs)) $(wildcard $(tilewright_spriteroot).tilewright-sizes $(tilewright_spriteroot).tilewright-gone))))
	$(file >$(tilewright_clean)-folders,$(subst $(tilewright_space),$(tilewright_newline),$(strip $(tilewright_allfolders))))
	$(call tilewright_show,CLEAN,$(tilewright_spritedir))tr '\n' '\0' <'$(tilewright_clean)' | xargs -0 rm -f --
	$(if $(tilewright_verbose),,@)rm -rf -- '$(tilewright_book)' && rm -f -- '$(tilewright_clean)'
	$(if $(tilewright_verbose),,@){ rm -f -- '$(tilewright_clean)-folders' && tr '\n' '\0' | LC_ALL=C sort -rzu | xargs -0 -r rmdir --ignore-fail-on-non-empty --; } <'$(tilewright_clean)-folders'

.DEFAULT_GOAL := $(tilewright_goal)
