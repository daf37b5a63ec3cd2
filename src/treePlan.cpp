#include "treePlan.h"

#include "depFile.h"
#include "messages.h"
#include "scratchFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// One sheet in the plan: this head, then its name's bytes.
struct planhead {
	std::uint64_t folder;
	std::int32_t width, height;
	std::uint64_t namelen;
};

} // namespace

int treeplan::open() { return scratchfile(fd_); }

namespace {

// What the look ahead keeps of each folder of one naming path while it
// goes through their sheets together.
struct groupfolder {
	std::size_t shown, shownlen, abs, abslen; // in the group's own text
	bool sized;
	std::int32_t width, height; // its sheets' size, when they have none of their own
};

// "'art/a.png' and 'other/./a.png' both write 'build/a.png.spr'".
void sametwice(const bytestring &first, const bytestring &second, const char *target, const bytestring &naming)
{
	bytestring sprite;
	if (target != nullptr) {
		belowfolder(sprite, target);
		sprite.append(naming);
	} else {
		sprite.append(second);
	}
	sprite.append(".spr");
	line().text(progname).text(": ").quoted(first.c_str()).text(" and ").quoted(second.c_str()).text(" both write ")
		.quoted(sprite.c_str()).text("; neither is written").send();
}

// Whether path can go in a depfile; if not, says so.
bool fordepfile(const bytestring &path)
{
	const char *why = depfileproblem(path.c_str(), path.size());
	if (why != nullptr)
		line().text(progname).text(": ").quoted(path.c_str()).text(" ").text(why).send();
	return why == nullptr;
}

} // namespace

unsigned long long treeplan::lookahead(sheettree &tree, sizetable &sizes, const settings &set, sheetvisitor *visitor,
				       unsigned long long &readfailed, plannedsink *sink)
{
	unsigned long long problems = 0;
	namecheck names(set.names);
	namelist one, group;
	bytestring text, path, key, naming, sprite, previous; // sprite: as listed, for --names' length
	groupfolder *info = nullptr;
	std::size_t infocap = 0;
	bool nomemory = false;
	namewriter out(fd_.get());
	// The sheets found under each operand: one with none names nothing.
	auto *found = static_cast<unsigned long long *>(std::calloc(tree.operands() + 1, sizeof(unsigned long long)));
	nomemory = found == nullptr;
	for (std::size_t i = 0, j; i < tree.size() && !nomemory; i = j) {
		// The folders of one naming path, side by side: their sheets are
		// taken together, in byte order, so that two of one name are found.
		for (j = i + 1; j < tree.size() && tree.naminglen(j) == tree.naminglen(i) &&
				std::memcmp(tree.naming(j), tree.naming(i), tree.naminglen(i)) == 0;)
			++j;
		if (j - i > infocap) {
			auto *p = static_cast<groupfolder *>(std::realloc(info, (j - i) * sizeof *info));
			if (p == nullptr) {
				nomemory = true;
				break;
			}
			info = p;
			infocap = j - i;
		}
		group.clear();
		text.clear();
		for (std::size_t k = i; k < j; ++k) {
			groupfolder &f = info[k - i];
			f.shown = text.size();
			tree.shown(k, text);
			f.shownlen = text.size() - f.shown;
			path.clear();
			path.append(text.c_str() + f.shown, f.shownlen);
			f.abs = text.size();
			abspath(text, set.cwd, set.cwdlen, path.c_str(), path.size());
			f.abslen = text.size() - f.abs;
			int err = tree.readable(k) ? tree.sheets(k, one) : 0;
			if (!tree.readable(k)) {
				++readfailed; // said by the search
				f.sized = false;
				continue;
			}
			if (err != 0) {
				fail("cannot read", path.empty() ? "." : path.c_str(),
				     err == ESTALE ? "it changed while it was searched" : reasontext(err));
				++readfailed;
				f.sized = false;
				continue;
			}
			if (!tree.isfile(k) && !names.check(path.c_str(), path.size(), tree.newpart(k, path.size()), false))
				++problems;
			else if (!tree.isfile(k) && set.depfile && !fordepfile(path))
				++problems;
			if (one.size() != 0)
				tree.holdssheets(k);
			if (found != nullptr)
				found[tree.operandof(k)] += one.size();
			f.sized = sizes.foldersize(text.c_str() + f.abs, f.abslen, one.size() != 0, f.width, f.height);
			if (!f.sized && set.sized) {
				f.sized = true;
				f.width = set.width;
				f.height = set.height;
			}
			for (std::size_t s = 0; s < one.size(); ++s)
				group.add(one.name(s), one.length(s), k - i);
		}
		if (text.failed() || group.failed()) {
			nomemory = true;
			break;
		}
		group.sort();
		for (std::size_t s = 0; s < group.size(); ++s) {
			const groupfolder &f = info[group.tag(s)];
			const char *name = group.name(s);
			std::size_t n = group.length(s);
			path.clear();
			path.append(text.c_str() + f.shown, f.shownlen);
			std::size_t from = path.size();
			if (!path.empty() && path.back() != '/')
				path.push('/'), ++from;
			path.append(name, n);
			naming.clear();
			naming.append(tree.naming(i), tree.naminglen(i));
			if (!naming.empty())
				naming.push('/');
			naming.append(name, n);
			if (s > 0 && std::strcmp(name, group.name(s - 1)) == 0) {
				// The same sheet by two operands is one; two sheets, one
				// sprite, are refused.
				if (path.size() != previous.size() || std::memcmp(path.c_str(), previous.c_str(), path.size()) != 0) {
					sametwice(previous, path, set.target, naming);
					++problems;
				}
				continue;
			}
			previous.clear();
			previous.append(path);
			key.clear();
			key.append(text.c_str() + f.abs, f.abslen);
			if (key.back() != '/')
				key.push('/');
			key.append(name, n);
			std::int32_t width = f.width, height = f.height;
			if (!sizes.sheetsize(key.c_str(), key.size(), width, height) && !f.sized) {
				line().text(progname).text(": the sheet ").quoted(path.c_str())
					.text(" has no frame size: give -s, or a size of its own or of a folder it is in "
					      "(--sizes, --size-of)").send();
				++problems;
				continue;
			}
			// The sprite's path as -n lists it, which the build tool reads.
			if (set.names != nameset::any) {
				sprite.clear();
				if (set.target != nullptr)
					belowfolder(sprite, set.target);
				sprite.append(set.target != nullptr ? naming : path).append(".spr");
			}
			if (!names.check(path.c_str(), path.size(), tree.isfile(i + group.tag(s)) ? 0 : from, true) ||
			    (set.depfile && !fordepfile(path)) ||
			    (!sprite.empty() && !names.checksprite(sprite.c_str(), sprite.size(), path.c_str(), path.size()))) {
				++problems;
				continue;
			}
			if (path.failed() || naming.failed() || key.failed() || sprite.failed()) {
				nomemory = true;
				break;
			}
			if (visitor != nullptr && !visitor->sheet(naming.c_str(), naming.size())) {
				nomemory = true;
				break;
			}
			planhead h{i + group.tag(s), width, height, n};
			out.bytes(reinterpret_cast<const char *>(&h), sizeof h);
			out.bytes(name, n);
			if (sink != nullptr)
				sink->planned(count_, i + group.tag(s), name, n, width, height);
			++count_;
		}
	}
	std::free(info);
	for (std::size_t op = 0; found != nullptr && op < tree.operands(); ++op) {
		if (found[op] != 0 || !tree.isfolder(op))
			continue;
		bytestring operand, globs;
		tree.operandpath(op, operand);
		tree.describeglobs(globs);
		line().text(progname).text(": no sheet under ").quoted(operand.c_str()).text(" matches ").text(globs.c_str()).send();
		++problems;
	}
	std::free(found);
	if (!names.finish())
		++problems;
	if (nomemory) {
		fail("cannot keep the sheets", "the tree", ENOMEM);
		++problems;
	}
	if (int err = out.flush()) {
		fail("cannot write", "the plan of the run", err);
		++problems;
	}
	return problems;
}

void treeplan::rewind()
{
	at_ = 0;
	used_ = read_ = 0;
}

// Makes n bytes of the plan ready at buf_ + read_. False at its end, or
// with err set when it could not be read.
bool treeplan::fill(std::size_t n, int &err)
{
	if (used_ - read_ >= n)
		return true;
	std::memmove(buf_, buf_ + read_, used_ - read_);
	used_ -= read_;
	read_ = 0;
	while (used_ < n) {
		ssize_t got = pread(fd_.get(), buf_ + used_, sizeof buf_ - used_, at_);
		if (got < 0 && errno == EINTR)
			continue;
		if (got < 0) {
			err = errno;
			return false;
		}
		if (got == 0)
			return false;
		used_ += static_cast<std::size_t>(got);
		at_ += got;
	}
	return true;
}

bool treeplan::next(plannedsheet &s, int &err)
{
	err = 0;
	planhead h;
	if (!fill(sizeof h, err))
		return false;
	std::memcpy(&h, buf_ + read_, sizeof h);
	read_ += sizeof h;
	name_.clear();
	for (std::size_t left = h.namelen; left > 0;) {
		if (!fill(1, err)) {
			if (err == 0)
				err = EIO; // the plan ends inside a name it wrote
			return false;
		}
		std::size_t k = used_ - read_ < left ? used_ - read_ : left;
		name_.append(buf_ + read_, k);
		read_ += k;
		left -= k;
	}
	if (name_.failed()) {
		err = ENOMEM;
		return false;
	}
	s = {h.folder, h.width, h.height, name_.c_str(), name_.size()};
	return true;
}
